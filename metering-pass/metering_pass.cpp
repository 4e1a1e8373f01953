#include "metering_pass.h"

#include "allocator_calls.h"
#include "block_constant.h"
#include "block_cost.h"
#include "runtime_symbols.h"

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/ValueHandle.h"
#include "llvm/IR/DiagnosticInfo.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Module.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"

using namespace llvm;

namespace vorn::metering {
namespace {

struct Runtime {
  GlobalVariable *fuel = nullptr;
  GlobalVariable *signature = nullptr;
  FunctionCallee commit;
  FunctionCallee account_alloc;
  FunctionCallee account_dealloc;
};

// The accumulators live in the plug-in's own TLS block (hidden), so the
// local-dynamic model applies: the backend finds the module's TLS block once
// per function and reaches both words at fixed offsets from it.
GlobalVariable *declare_accumulator(Module &module, StringRef name) {
  Type *i64 = Type::getInt64Ty(module.getContext());
  auto *variable = dyn_cast_or_null<GlobalVariable>(module.getNamedValue(name));
  if (!variable) {
    variable = new GlobalVariable(module, i64, /*isConstant=*/false, GlobalValue::ExternalLinkage, nullptr, name,
                                  nullptr, GlobalValue::LocalDynamicTLSModel);
    variable->setAlignment(Align(8));
  }
  if (variable->isDeclaration())
    variable->setVisibility(GlobalValue::HiddenVisibility);
  variable->setThreadLocalMode(GlobalValue::LocalDynamicTLSModel);
  return variable;
}

FunctionCallee declare_operation(Module &module, StringRef name, FunctionType *type) {
  FunctionCallee callee = module.getOrInsertFunction(name, type);
  if (auto *function = dyn_cast<Function>(callee.getCallee())) {
    if (function->isDeclaration())
      function->setVisibility(GlobalValue::HiddenVisibility);
    function->setDoesNotThrow();
  }
  return callee;
}

Runtime declare_runtime(Module &module) {
  LLVMContext &context = module.getContext();
  Type *void_type = Type::getVoidTy(context);
  Type *i64 = Type::getInt64Ty(context);
  Runtime runtime;
  runtime.fuel = declare_accumulator(module, symbols::kFuelAccumulator);
  runtime.signature = declare_accumulator(module, symbols::kSignatureAccumulator);
  runtime.commit = declare_operation(module, symbols::kCommit, FunctionType::get(void_type, false));
  runtime.account_alloc = declare_operation(module, symbols::kAccountAlloc, FunctionType::get(void_type, {i64}, false));
  runtime.account_dealloc =
      declare_operation(module, symbols::kAccountDealloc, FunctionType::get(void_type, {i64}, false));
  return runtime;
}

// Functions run by loading or unloading the library. Loading runs no metered
// work of its own, so these stay uninstrumented.
SmallPtrSet<const Function *, 8> startup_functions(const Module &module) {
  SmallPtrSet<const Function *, 8> found;
  for (const char *list_name : {"llvm.global_ctors", "llvm.global_dtors"}) {
    const GlobalVariable *list = module.getNamedGlobal(list_name);
    if (!list || !list->hasInitializer())
      continue;
    const auto *entries = dyn_cast<ConstantArray>(list->getInitializer());
    if (!entries)
      continue;
    for (const Use &entry : entries->operands())
      if (const auto *record = dyn_cast<ConstantStruct>(entry.get()); record && record->getNumOperands() > 1)
        if (const auto *function = dyn_cast<Function>(record->getOperand(1)->stripPointerCasts()))
          found.insert(function);
  }
  return found;
}

bool is_runtime_name(StringRef name) {
  return name == symbols::kCommit || name == symbols::kAccountAlloc || name == symbols::kAccountDealloc ||
         name == symbols::kAccountRealloc || name == symbols::kCheckFuel;
}

bool should_instrument(const Function &function, const SmallPtrSetImpl<const Function *> &startup) {
  if (function.isDeclaration() || function.hasFnAttribute(Attribute::Naked))
    return false;
  StringRef name = function.getName();
  if (is_runtime_name(name) || startup.count(&function) || name.startswith("__cxx_global_var_init") ||
      name.startswith("__cxx_global_array_dtor") || name.startswith("_GLOBAL__sub_I_"))
    return false;
  return true;
}

bool calls(const Instruction *instruction, StringRef name) {
  const auto *call = dyn_cast_or_null<CallBase>(instruction);
  return call && call->getCalledFunction() && call->getCalledFunction()->getName() == name;
}

bool follows_musttail(const Instruction &ret) {
  const Instruction *prev = ret.getPrevNode();
  if (prev && isa<BitCastInst>(prev))
    prev = prev->getPrevNode();
  const auto *call = dyn_cast_or_null<CallInst>(prev);
  return call && call->isMustTailCall();
}

// A point where both accumulators must hold every charge so far.
bool needs_flush(const Instruction &instruction) {
  if (isa<ResumeInst>(instruction))
    return true;
  const auto *call = dyn_cast<CallBase>(&instruction);
  if (!call || call->isInlineAsm() || isa<IntrinsicInst>(call))
    return false;
  return !calls(call, symbols::kAccountAlloc) && !calls(call, symbols::kAccountDealloc);
}

// One pending accumulator: kept in an alloca while instrumenting, promoted to
// registers at the end.
struct Flush {
  LoadInst *load;
  Instruction *combine;
  StoreInst *store;
};

class FunctionInstrumenter {
public:
  FunctionInstrumenter(Function &function, const Runtime &runtime, uint64_t seed)
      : function_(function), runtime_(runtime), seed_(seed), i64_(Type::getInt64Ty(function.getContext())) {}

  // Returns false when the function was rejected with a diagnostic.
  bool run() {
    if (!reject_unsized_releases())
      return false;
    collect_charges();
    insert_commits();
    create_pending();
    insert_charges();
    insert_flushes();
    insert_accounting();
    promote_pending();
    fold_constant_charges();
    drop_empty_flushes();
    return true;
  }

private:
  struct Charge {
    BasicBlock *block;
    uint64_t cost;
    uint64_t constant;
  };

  bool reject_unsized_releases() {
    bool accepted = true;
    for (BasicBlock &block : function_)
      for (Instruction &instruction : block) {
        auto *call = dyn_cast<CallBase>(&instruction);
        if (!call)
          continue;
        std::optional<AllocatorCall> allocator = classify_allocator_call(*call);
        if (!allocator)
          continue;
        if (allocator->kind == AllocatorCallKind::UnsizedRelease) {
          function_.getContext().diagnose(DiagnosticInfoUnsupported(
              function_,
              "metered code calls '" + call->getCalledFunction()->getName() +
                  "', whose size the memory accounting cannot know; " + allocator->fix_hint,
              call->getDebugLoc()));
          accepted = false;
        } else {
          allocator_calls_.push_back({call, *allocator});
        }
      }
    return accepted;
  }

  // Costs are taken from the code as it came, before any instrumentation.
  void collect_charges() {
    unsigned index = 0;
    for (BasicBlock &block : function_) {
      uint64_t cost = block_cost(block);
      if (cost > 0 && block.getFirstInsertionPt() != block.end())
        charges_.push_back({&block, cost, block_constant(seed_, function_.getName(), index)});
      ++index;
    }
  }

  // Runs after the flushes, so each accounting call sits immediately before
  // its allocator call.
  void insert_accounting() {
    for (auto &[call, allocator] : allocator_calls_) {
      IRBuilder<> builder(call);
      Value *size = builder.CreateZExtOrTrunc(call->getArgOperand(allocator.size_argument), i64_);
      if (allocator.count_argument)
        size = builder.CreateMul(size, builder.CreateZExtOrTrunc(call->getArgOperand(*allocator.count_argument), i64_));
      builder.CreateCall(allocator.kind == AllocatorCallKind::Allocate ? runtime_.account_alloc
                                                                       : runtime_.account_dealloc,
                         {size});
    }
  }

  void insert_commits() {
    SmallVector<Instruction *, 8> exits;
    for (BasicBlock &block : function_)
      for (Instruction &instruction : block) {
        if (isa<ReturnInst>(instruction)) {
          // A return after a musttail call is committed before that call.
          if (!calls(instruction.getPrevNode(), symbols::kCommit) && !follows_musttail(instruction))
            exits.push_back(&instruction);
        } else if (auto *call = dyn_cast<CallInst>(&instruction); call && call->isMustTailCall()) {
          exits.push_back(call);
        }
      }
    for (Instruction *exit : exits)
      IRBuilder<>(exit).CreateCall(runtime_.commit);
  }

  void create_pending() {
    BasicBlock &entry = function_.getEntryBlock();
    IRBuilder<> builder(&entry, entry.begin());
    pending_fuel_ = builder.CreateAlloca(i64_, nullptr, "metering.fuel");
    pending_signature_ = builder.CreateAlloca(i64_, nullptr, "metering.signature");
    // The entry block's own charge is the pending value's start.
    uint64_t fuel = 0, signature = 0;
    if (!charges_.empty() && charges_.front().block == &entry) {
      fuel = charges_.front().cost;
      signature = charges_.front().constant;
      charges_.erase(charges_.begin());
    }
    builder.CreateStore(ConstantInt::get(i64_, fuel), pending_fuel_);
    builder.CreateStore(ConstantInt::get(i64_, signature), pending_signature_);
  }

  void insert_charges() {
    for (const Charge &charge : charges_) {
      IRBuilder<> builder(charge.block, charge.block->getFirstInsertionPt());
      Value *fuel = builder.CreateAdd(builder.CreateLoad(i64_, pending_fuel_), builder.getInt64(charge.cost));
      Value *signature =
          builder.CreateXor(builder.CreateLoad(i64_, pending_signature_), builder.getInt64(charge.constant));
      builder.CreateStore(fuel, pending_fuel_);
      builder.CreateStore(signature, pending_signature_);
      charge_operations_.push_back(cast<Instruction>(fuel));
      charge_operations_.push_back(cast<Instruction>(signature));
    }
  }

  void insert_flushes() {
    SmallVector<Instruction *, 16> points;
    for (BasicBlock &block : function_)
      for (Instruction &instruction : block)
        if (needs_flush(instruction))
          points.push_back(&instruction);
    for (Instruction *point : points) {
      IRBuilder<> builder(point);
      flushes_.push_back(flush(builder, pending_fuel_, runtime_.fuel, Instruction::Add));
      flushes_.push_back(flush(builder, pending_signature_, runtime_.signature, Instruction::Xor));
    }
  }

  Flush flush(IRBuilder<> &builder, AllocaInst *pending, GlobalVariable *accumulator, Instruction::BinaryOps op) {
    Value *value = builder.CreateLoad(i64_, pending);
    LoadInst *current = builder.CreateAlignedLoad(i64_, accumulator, Align(8));
    auto *combined = cast<Instruction>(builder.CreateBinOp(op, current, value));
    StoreInst *store = builder.CreateAlignedStore(combined, accumulator, Align(8));
    builder.CreateStore(builder.getInt64(0), pending);
    return {current, combined, store};
  }

  void promote_pending() {
    DominatorTree dominators(function_);
    PromoteMemToReg({pending_fuel_, pending_signature_}, dominators);
  }

  // After promotion, charges whose pending value is known at build time fold
  // into one constant (and the PHIs joining equal constants vanish), so the
  // code adds one combined charge where the path is fixed.
  void fold_constant_charges() {
    const SimplifyQuery query(function_.getParent()->getDataLayout());
    SmallPtrSet<Instruction *, 32> flush_operations;
    for (const Flush &flush : flushes_)
      flush_operations.insert(flush.combine);
    SmallVector<WeakTrackingVH, 32> worklist(charge_operations_.begin(), charge_operations_.end());
    for (BasicBlock &block : function_)
      for (PHINode &phi : block.phis())
        if (phi.getType() == i64_)
          worklist.push_back(&phi);
    while (!worklist.empty()) {
      auto *instruction = dyn_cast_or_null<Instruction>(worklist.pop_back_val());
      if (!instruction || flush_operations.count(instruction))
        continue;
      Value *simpler = SimplifyInstruction(instruction, query);
      if (!simpler)
        continue;
      for (User *user : instruction->users())
        if (isa<PHINode, BinaryOperator>(user))
          worklist.push_back(user);
      instruction->replaceAllUsesWith(simpler);
      instruction->eraseFromParent();
    }
  }

  // Where nothing was charged since the last flush, the flush is dropped.
  void drop_empty_flushes() {
    for (const Flush &flush : flushes_) {
      auto *pending = dyn_cast<ConstantInt>(flush.combine->getOperand(1));
      if (!pending || !pending->isZero())
        continue;
      flush.store->eraseFromParent();
      flush.combine->eraseFromParent();
      flush.load->eraseFromParent();
    }
  }

  Function &function_;
  const Runtime &runtime_;
  uint64_t seed_;
  Type *i64_;
  SmallVector<std::pair<CallBase *, AllocatorCall>, 4> allocator_calls_;
  SmallVector<Charge, 16> charges_;
  SmallVector<Flush, 16> flushes_;
  SmallVector<Instruction *, 32> charge_operations_;
  AllocaInst *pending_fuel_ = nullptr;
  AllocaInst *pending_signature_ = nullptr;
};

bool mergeable(const GlobalValue &value) {
  return value.hasLinkOnceLinkage() || value.hasWeakLinkage() || value.hasAvailableExternallyLinkage();
}

// A metered copy of an inline function or template must never be merged
// with an unmetered one by the linker: it becomes local to its unit.
void keep_apart(GlobalValue &value) {
  value.setLinkage(GlobalValue::InternalLinkage);
  value.setVisibility(GlobalValue::DefaultVisibility);
  value.setDLLStorageClass(GlobalValue::DefaultStorageClass);
  if (auto *object = dyn_cast<GlobalObject>(&value))
    object->setComdat(nullptr);
}

bool refers_to_any(const Constant *value, const SmallPtrSetImpl<const Function *> &functions) {
  if (const auto *function = dyn_cast<Function>(value))
    return functions.count(function) != 0;
  if (isa<GlobalValue>(value))
    return false;
  for (const Use &operand : value->operands())
    if (const auto *constant = dyn_cast<Constant>(operand.get()); constant && refers_to_any(constant, functions))
      return true;
  return false;
}

} // namespace

PreservedAnalyses MeteringPass::run(Module &module, ModuleAnalysisManager &) {
  SmallPtrSet<const Function *, 8> startup = startup_functions(module);
  SmallVector<Function *, 64> targets;
  for (Function &function : module)
    if (should_instrument(function, startup))
      targets.push_back(&function);
  if (targets.empty())
    return PreservedAnalyses::all();

  Runtime runtime = declare_runtime(module);
  SmallPtrSet<const Function *, 32> instrumented;
  for (Function *function : targets) {
    if (!FunctionInstrumenter(*function, runtime, seed_).run())
      continue;
    instrumented.insert(function);
    if (mergeable(*function))
      keep_apart(*function);
  }
  // Constant tables (vtables above all) that point at a metered copy stay
  // with it: otherwise the linker may keep another unit's table and virtual
  // calls on objects built by metered code would leave the metered copies.
  for (GlobalVariable &variable : module.globals())
    if (variable.isConstant() && variable.hasInitializer() && mergeable(variable) &&
        refers_to_any(variable.getInitializer(), instrumented))
      keep_apart(variable);
  for (GlobalAlias &alias : module.aliases())
    if (const auto *target = dyn_cast_or_null<Function>(alias.getAliaseeObject());
        target && instrumented.count(target) && mergeable(alias))
      keep_apart(alias);
  return PreservedAnalyses::none();
}

} // namespace vorn::metering
