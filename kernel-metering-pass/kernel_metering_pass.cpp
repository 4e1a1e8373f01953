#include "kernel_metering_pass.h"

#include "charge_emitter.h"
#include "counted_loops.h"
#include "device_totals.h"
#include "widen_function.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/Triple.h"
#include "llvm/Analysis/CFG.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Metadata.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/ValueHandle.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"
#include "llvm/Transforms/Utils/ValueMapper.h"

using namespace llvm;

namespace vorn::kernel_metering {
namespace {

constexpr const char *kMeteredFlag = "vorn.kernel-metered";
// A thread commits at a loop's back edge once it holds at least this much
// uncommitted fuel, so no thread runs far past its last commit.
constexpr uint64_t kCommitBound = uint64_t(1) << 16;

// The words a thread's threaded callees share: their fuel and signature,
// and whether the thread stops. A kernel's callees may stop its thread: a
// callee whose commit passes the budget marks it stopped and returns, and
// every caller up to the kernel returns right after the call. Below a
// function whose address is taken (its callers do not check) or the finalize
// kernel, the thread goes on.
constexpr unsigned kPairWords = 3;
constexpr unsigned kStopWord = 2;
constexpr uint64_t kMayStop = 0, kStopped = 1, kGoesOn = 2;

// How a metered function's charges leave it.
enum class Exit {
  Kernel,   // the thread's commit, once, at the kernel's one exit
  Threaded, // added to the caller's pair of words, passed as a last parameter
  Atomic,   // added to the module's totals (the function's address is taken)
};

// Kernels are marked in !nvvm.annotations, or by the PTX kernel convention.
SmallPtrSet<Function *, 16> find_kernels(Module &module) {
  SmallPtrSet<Function *, 16> kernels;
  for (Function &function : module)
    if (function.getCallingConv() == CallingConv::PTX_Kernel)
      kernels.insert(&function);
  if (NamedMDNode *annotations = module.getNamedMetadata("nvvm.annotations"))
    for (MDNode *annotation : annotations->operands()) {
      if (annotation->getNumOperands() < 3)
        continue;
      auto *kind = dyn_cast<MDString>(annotation->getOperand(1));
      auto *function = mdconst::dyn_extract_or_null<Function>(annotation->getOperand(0));
      auto *value = mdconst::dyn_extract_or_null<ConstantInt>(annotation->getOperand(2));
      if (kind && kind->getString() == "kernel" && function && value && value->isOne())
        kernels.insert(function);
    }
  return kernels;
}

// A metered function writes its charges to memory, so what it declared about
// its memory effects no longer holds, on the function or at its calls: later
// optimisation must not drop or merge calls that charge.
constexpr Attribute::AttrKind kMemoryEffects[] = {Attribute::ReadNone,
                                                  Attribute::ReadOnly,
                                                  Attribute::WriteOnly,
                                                  Attribute::ArgMemOnly,
                                                  Attribute::InaccessibleMemOnly,
                                                  Attribute::InaccessibleMemOrArgMemOnly,
                                                  Attribute::Speculatable};

void forget_memory_effects(Function &function) {
  for (Attribute::AttrKind kind : kMemoryEffects)
    function.removeFnAttr(kind);
  for (User *user : function.users())
    if (auto *call = dyn_cast<CallBase>(user); call && call->getCalledOperand() == &function)
      for (Attribute::AttrKind kind : kMemoryEffects)
        call->removeFnAttr(kind);
}

bool is_metered(const Function &function) {
  return !function.isDeclaration() && function.getName() != kFinalizeKernel && function.getName() != kCommit;
}

// Every use is the callee of a plain call: the signature can grow a parameter.
bool only_called_directly(const Function &function) {
  for (const Use &use : function.uses()) {
    const auto *call = dyn_cast<CallInst>(use.getUser());
    if (!call || !call->isCallee(&use))
      return false;
  }
  return true;
}

// Whether the function has a cycle: a loop, which commits and may stop.
bool has_cycle(Function &function) {
  SmallVector<std::pair<const BasicBlock *, const BasicBlock *>, 4> back_edges;
  FindFunctionBackedges(function, back_edges);
  return !back_edges.empty();
}

// The threaded functions whose thread may stop inside them: those with a
// loop, and those that call one that may stop. Their callers check the stop
// word after each call.
SmallPtrSet<Function *, 16> stopping_functions(const DenseMap<Function *, Exit> &exits) {
  SmallPtrSet<Function *, 16> stopping;
  for (auto [function, exit] : exits)
    if (exit == Exit::Threaded && has_cycle(*function))
      stopping.insert(function);
  auto calls_stopping = [&](Function &function) {
    for (BasicBlock &block : function)
      for (Instruction &instruction : block)
        if (auto *call = dyn_cast<CallInst>(&instruction); call && stopping.contains(call->getCalledFunction()))
          return true;
    return false;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (auto [function, exit] : exits)
      if (exit == Exit::Threaded && !stopping.contains(function) && calls_stopping(*function)) {
        stopping.insert(function);
        changed = true;
      }
  }
  return stopping;
}

class Instrumenter {
public:
  Instrumenter(Module &module) : module_(module), i64_(Type::getInt64Ty(module.getContext())) {}

  // The threaded functions a thread may stop in (stopping_functions).
  void set_stopping(SmallPtrSet<Function *, 16> stopping) { stopping_ = std::move(stopping); }

  // The pair of words a function hands to the threaded functions it calls.
  Value *pair_for(Function &caller, const DenseMap<Function *, Exit> &exits) {
    auto found = exits.find(&caller);
    if (found != exits.end() && found->second == Exit::Threaded)
      return caller.getArg(caller.arg_size() - 1);
    auto [slot, inserted] = pairs_.try_emplace(&caller, nullptr);
    if (inserted) {
      IRBuilder<> builder(&*caller.getEntryBlock().getFirstInsertionPt());
      auto *pair = builder.CreateAlloca(ArrayType::get(i64_, kPairWords), nullptr, "metering.callee_pair");
      Value *first = builder.CreateConstInBoundsGEP2_32(pair->getAllocatedType(), pair, 0, 0);
      builder.CreateStore(builder.getInt64(0), first);
      builder.CreateStore(builder.getInt64(0), builder.CreateConstInBoundsGEP1_32(i64_, first, 1));
      const bool kernel = found != exits.end() && found->second == Exit::Kernel;
      builder.CreateStore(builder.getInt64(kernel ? kMayStop : kGoesOn),
                          builder.CreateConstInBoundsGEP1_32(i64_, first, kStopWord));
      slot->second = first;
    }
    return slot->second;
  }

  // `loops`: the counted loops among the charged blocks, charged once at
  // their exits (counted_loops.h).
  void instrument(Function &function, ArrayRef<vorn::metering::BlockCharge> charges,
                  ArrayRef<vorn::metering::CountedLoop> loops, Exit exit) {
    auto pair = pairs_.find(&function);
    Value *callee_pair = pair == pairs_.end() ? nullptr : pair->second;
    if (charges.empty() && !callee_pair)
      return;
    // A counted loop is charged n times its cost, and checked against the
    // bound, on a block of its own before it runs; one that cannot be is
    // charged per turn and checked on its back edge like any other loop.
    SmallVector<CountedBefore, 4> counted;
    for (const vorn::metering::CountedLoop &loop : loops) {
      Value *trip_count = loop.trip_count;
      if (BasicBlock *preheader = charge_before(loop, trip_count))
        counted.push_back({loop.block, preheader, trip_count});
    }
    SmallVector<std::pair<BasicBlock *, BasicBlock *>, 8> back_edges = loop_back_edges(function, counted);
    SmallVector<std::pair<BasicBlock *, BasicBlock *>, 4> entry_edges;

    BasicBlock &entry = function.getEntryBlock();
    IRBuilder<> builder(&*entry.getFirstInsertionPt());
    AllocaInst *fuel = builder.CreateAlloca(i64_, nullptr, "metering.fuel");
    AllocaInst *signature = builder.CreateAlloca(i64_, nullptr, "metering.signature");
    builder.CreateStore(builder.getInt64(0), fuel);
    Instruction *after_setup = builder.CreateStore(builder.getInt64(0), signature);

    for (const vorn::metering::BlockCharge &charge : charges) {
      auto loop = find_if(counted, [&](const CountedBefore &l) { return l.block == charge.block; });
      if (loop != counted.end()) {
        // n turns of the block: n times its cost, its constant when n is odd.
        builder.SetInsertPoint(loop->preheader->getTerminator());
        entry_edges.push_back({loop->preheader, loop->block});
        vorn::metering::charge_turns(builder, {fuel, signature}, loop->trip_count, charge);
        continue;
      }
      if (charge.block == &entry)
        builder.SetInsertPoint(after_setup->getNextNode());
      else
        builder.SetInsertPoint(&*charge.block->getFirstInsertionPt());
      const vorn::metering::EmittedCharge emitted = vorn::metering::charge_once(builder, {fuel, signature}, charge);
      charge_code_.push_back(emitted.fuel);
      charge_code_.push_back(emitted.signature);
    }

    // The pair this function's callees add to: its own, or (threaded) its caller's.
    Value *pair_words = exit == Exit::Threaded ? function.getArg(function.arg_size() - 1) : callee_pair;
    for (auto [from, to] : back_edges)
      commit_on_edge(from, to, fuel, signature, pair_words, exit);
    for (auto [from, to] : entry_edges)
      commit_on_edge(from, to, fuel, signature, pair_words, exit);
    if (exit != Exit::Atomic && pair_words)
      return_when_stopped(function, pair_words);

    SmallVector<ReturnInst *, 4> returns;
    for (BasicBlock &block : function)
      if (auto *ret = dyn_cast<ReturnInst>(block.getTerminator()))
        returns.push_back(ret);
    if (exit == Exit::Kernel)
      commit_at_one_exit(function, returns, fuel, signature, callee_pair);
    else
      for (ReturnInst *ret : returns) {
        builder.SetInsertPoint(ret);
        Value *fuel_value = builder.CreateLoad(i64_, fuel);
        Value *signature_value = builder.CreateLoad(i64_, signature);
        if (exit == Exit::Threaded)
          add_to_pair(builder, function.getArg(function.arg_size() - 1), fuel_value, signature_value);
        else
          add_to_totals(builder, fuel_value, signature_value, callee_pair);
      }

    SmallPtrSet<Instruction *, 16> own_phis;
    for (BasicBlock &block : function)
      for (PHINode &phi : block.phis())
        own_phis.insert(&phi);
    DominatorTree dominators(function);
    PromoteMemToReg({fuel, signature}, dominators);
    // What promotion added are the accumulators' PHIs.
    SmallVector<WeakTrackingVH, 32> made(charge_code_.begin(), charge_code_.end());
    for (BasicBlock &block : function)
      for (PHINode &phi : block.phis())
        if (!own_phis.contains(&phi))
          made.push_back(&phi);
    charge_code_.clear();
    fold_constant_charges(made);
  }

private:
  struct CountedBefore {
    BasicBlock *block;     // the loop's one block
    BasicBlock *preheader; // the block of its own on the way in, where it is charged
    Value *trip_count;     // computed there
  };

  // The back edges of the loops charged per turn (a counted loop is charged
  // before it runs), each from a latch whose edges can be split.
  static SmallVector<std::pair<BasicBlock *, BasicBlock *>, 8> loop_back_edges(Function &function,
                                                                               ArrayRef<CountedBefore> counted) {
    DominatorTree dominators(function);
    LoopInfo loop_info(dominators);
    SmallVector<std::pair<BasicBlock *, BasicBlock *>, 8> edges;
    for (Loop *loop : loop_info.getLoopsInPreorder()) {
      BasicBlock *header = loop->getHeader();
      if (any_of(counted, [&](const CountedBefore &l) { return l.block == header; }))
        continue;
      SmallVector<BasicBlock *, 4> latches;
      loop->getLoopLatches(latches);
      for (BasicBlock *latch : latches)
        if (isa<BranchInst>(latch->getTerminator()) || isa<SwitchInst>(latch->getTerminator()))
          edges.push_back({latch, header});
    }
    return edges;
  }

  // A block of its own on the way into the counted loop, holding a copy of
  // its trip count: the count is computed from values known before the loop
  // (counted_loops.h), so it can be charged there. Null when the loop is not
  // entered from one block outside, or the count uses the loop's own values.
  static BasicBlock *charge_before(const vorn::metering::CountedLoop &loop, Value *&trip_count) {
    BasicBlock *entering = nullptr;
    for (BasicBlock *predecessor : predecessors(loop.block))
      if (predecessor != loop.block) {
        if (entering && entering != predecessor)
          return nullptr;
        entering = predecessor;
      }
    if (!entering || !(isa<BranchInst>(entering->getTerminator()) || isa<SwitchInst>(entering->getTerminator())))
      return nullptr;
    SmallVector<Instruction *, 4> chain; // the count's instructions in the exit block, operands first
    if (!count_chain(trip_count, loop, chain))
      return nullptr;
    BasicBlock *preheader = SplitEdge(entering, loop.block);
    if (!preheader)
      return nullptr;
    preheader->setName("metering.loop.entry");
    ValueToValueMapTy copies;
    for (Instruction *instruction : chain) {
      Instruction *copy = instruction->clone();
      RemapInstruction(copy, copies, RF_IgnoreMissingLocals | RF_NoModuleLevelChanges);
      copy->insertBefore(preheader->getTerminator());
      copies[instruction] = copy;
    }
    if (Value *copy = copies.lookup(trip_count)) // else it is known before the loop already
      trip_count = copy;
    for (Instruction *instruction : reverse(chain)) // the count on the exit edge is no longer used
      if (instruction->use_empty())
        instruction->eraseFromParent();
    return preheader;
  }

  static bool count_chain(Value *value, const vorn::metering::CountedLoop &loop,
                          SmallVectorImpl<Instruction *> &chain) {
    auto *instruction = dyn_cast<Instruction>(value);
    if (!instruction || instruction->getParent() != loop.exit)
      return !instruction || instruction->getParent() != loop.block;
    if (isa<PHINode>(instruction) || instruction->mayHaveSideEffects() || instruction->mayReadFromMemory())
      return false;
    for (Value *operand : instruction->operands())
      if (!count_chain(operand, loop, chain))
        return false;
    if (!is_contained(chain, instruction))
      chain.push_back(instruction);
    return true;
  }

  // On the edge from -> to (a loop's back edge, or the way into a counted
  // loop charged before it runs): once the thread holds kCommitBound fuel or
  // more (its own and its callees' pair), it adds both amounts to the
  // module's totals and starts again from zero. A kernel's thread whose
  // commit takes the total past the budget stops: it leaves through the
  // kernel's exit, and the launch's finalize step finds the budget overdrawn.
  // A threaded function's thread below a kernel marks the pair stopped and
  // returns (its callers return in turn); one whose address is taken goes on.
  void commit_on_edge(BasicBlock *latch, BasicBlock *header, Value *fuel, Value *signature, Value *pair, Exit exit) {
    LLVMContext &context = module_.getContext();
    Function &function = *latch->getParent();
    BasicBlock *check = SplitEdge(latch, header);
    if (!check)
      return;
    check->setName("metering.check");
    auto *flush = BasicBlock::Create(context, "metering.flush", &function);
    flush->moveAfter(check);
    check->getTerminator()->eraseFromParent();

    IRBuilder<> builder(check);
    Value *pending = builder.CreateLoad(i64_, fuel);
    Value *pair_signature = nullptr;
    if (pair) {
      pair_signature = builder.CreateConstInBoundsGEP1_32(i64_, pair, 1);
      pending = builder.CreateAdd(pending, builder.CreateLoad(i64_, pair));
    }
    builder.CreateCondBr(builder.CreateICmpUGE(pending, builder.getInt64(kCommitBound)), flush, header);

    builder.SetInsertPoint(flush);
    Value *mixed = builder.CreateLoad(i64_, signature);
    if (pair) {
      mixed = builder.CreateXor(mixed, builder.CreateLoad(i64_, pair_signature));
      builder.CreateStore(builder.getInt64(0), pair);
      builder.CreateStore(builder.getInt64(0), pair_signature);
    }
    builder.CreateStore(builder.getInt64(0), fuel);
    builder.CreateStore(builder.getInt64(0), signature);
    Value *before = builder.CreateAtomicRMW(AtomicRMWInst::Add, device_total(module_, kFuelTotal), pending,
                                            MaybeAlign(8), AtomicOrdering::Monotonic);
    builder.CreateAtomicRMW(AtomicRMWInst::Xor, device_total(module_, kSignatureTotal), mixed, MaybeAlign(8),
                            AtomicOrdering::Monotonic);
    if (exit != Exit::Atomic) {
      GlobalVariable *budget = device_total(module_, kFuelBudget, ~uint64_t(0));
      Value *over = builder.CreateICmpUGT(builder.CreateAdd(before, pending),
                                          builder.CreateAlignedLoad(i64_, budget, MaybeAlign(8)));
      auto *stop = BasicBlock::Create(context, "metering.stop", &function);
      if (exit == Exit::Threaded) {
        Value *word = builder.CreateConstInBoundsGEP1_32(i64_, pair, kStopWord);
        over =
            builder.CreateAnd(over, builder.CreateICmpEQ(builder.CreateLoad(i64_, word), builder.getInt64(kMayStop)));
        builder.CreateCondBr(over, stop, header);
        builder.SetInsertPoint(stop);
        builder.CreateStore(builder.getInt64(kStopped), word);
      } else {
        builder.CreateCondBr(over, stop, header);
        builder.SetInsertPoint(stop);
      }
      return_nothing(builder, function);
    } else {
      builder.CreateBr(header);
    }
    for (PHINode &phi : header->phis())
      phi.addIncoming(phi.getIncomingValueForBlock(check), flush);
  }

  // A thread whose callee stopped it returns right after the call: a
  // kernel's through its one exit, a threaded function's to its caller,
  // which returns in turn (the value returned is never used).
  void return_when_stopped(Function &function, Value *pair) {
    SmallVector<CallInst *, 8> calls;
    for (BasicBlock &block : function)
      for (Instruction &instruction : block)
        if (auto *call = dyn_cast<CallInst>(&instruction);
            call && !call->isMustTailCall() && stopping_.contains(call->getCalledFunction()))
          calls.push_back(call);
    LLVMContext &context = module_.getContext();
    for (CallInst *call : calls) {
      BasicBlock *block = call->getParent();
      BasicBlock *rest = block->splitBasicBlock(call->getNextNode(), block->getName() + ".going_on");
      block->getTerminator()->eraseFromParent();
      auto *stop = BasicBlock::Create(context, "metering.stopped", &function, rest);
      IRBuilder<> builder(block);
      Value *word = builder.CreateLoad(i64_, builder.CreateConstInBoundsGEP1_32(i64_, pair, kStopWord));
      builder.CreateCondBr(builder.CreateICmpEQ(word, builder.getInt64(kStopped)), stop, rest);
      builder.SetInsertPoint(stop);
      return_nothing(builder, function);
    }
  }

  static void return_nothing(IRBuilder<> &builder, Function &function) {
    Type *type = function.getReturnType();
    if (type->isVoidTy())
      builder.CreateRetVoid();
    else
      builder.CreateRet(UndefValue::get(type));
  }

  // With the accumulators in registers, a charge on a path from the entry is
  // a constant: `add 0, 3` and `add 3, 4` become 3 and 7.
  void fold_constant_charges(SmallVectorImpl<WeakTrackingVH> &made) {
    const DataLayout &layout = module_.getDataLayout();
    for (bool changed = true; changed;) {
      changed = false;
      for (WeakTrackingVH &handle : made) {
        auto *instruction = dyn_cast_or_null<Instruction>(handle);
        if (!instruction)
          continue;
        if (Value *folded = SimplifyInstruction(instruction, SimplifyQuery(layout))) {
          instruction->replaceAllUsesWith(folded);
          instruction->eraseFromParent();
          changed = true;
        }
      }
    }
  }

  // Kernels return nothing: every return becomes a branch to one exit
  // block, so the threads of a warp meet again before they commit.
  void commit_at_one_exit(Function &kernel, ArrayRef<ReturnInst *> returns, Value *fuel, Value *signature,
                          Value *callee_pair) {
    if (returns.empty())
      return;
    LLVMContext &context = module_.getContext();
    auto *exit = BasicBlock::Create(context, "metering.exit", &kernel);
    for (ReturnInst *ret : returns) {
      BranchInst::Create(exit, ret);
      ret->eraseFromParent();
    }
    IRBuilder<> builder(exit);
    Value *fuel_value = builder.CreateLoad(i64_, fuel);
    Value *signature_value = builder.CreateLoad(i64_, signature);
    if (callee_pair) {
      fuel_value = builder.CreateAdd(fuel_value, builder.CreateLoad(i64_, callee_pair));
      signature_value = builder.CreateXor(
          signature_value, builder.CreateLoad(i64_, builder.CreateConstInBoundsGEP1_32(i64_, callee_pair, 1)));
    }
    builder.CreateCall(commit(), {fuel_value, signature_value});
    builder.CreateRetVoid();
  }

  void add_to_pair(IRBuilder<> &builder, Value *pair, Value *fuel, Value *signature) {
    builder.CreateStore(builder.CreateAdd(builder.CreateLoad(i64_, pair), fuel), pair);
    Value *second = builder.CreateConstInBoundsGEP1_32(i64_, pair, 1);
    builder.CreateStore(builder.CreateXor(builder.CreateLoad(i64_, second), signature), second);
  }

  void add_to_totals(IRBuilder<> &builder, Value *fuel, Value *signature, Value *callee_pair) {
    if (callee_pair) {
      fuel = builder.CreateAdd(fuel, builder.CreateLoad(i64_, callee_pair));
      signature = builder.CreateXor(signature,
                                    builder.CreateLoad(i64_, builder.CreateConstInBoundsGEP1_32(i64_, callee_pair, 1)));
    }
    builder.CreateAtomicRMW(AtomicRMWInst::Add, device_total(module_, kFuelTotal), fuel, MaybeAlign(8),
                            AtomicOrdering::Monotonic);
    builder.CreateAtomicRMW(AtomicRMWInst::Xor, device_total(module_, kSignatureTotal), signature, MaybeAlign(8),
                            AtomicOrdering::Monotonic);
  }

  FunctionCallee commit() {
    FunctionCallee callee = module_.getOrInsertFunction(
        kCommit, FunctionType::get(Type::getVoidTy(module_.getContext()), {i64_, i64_}, false));
    if (auto *function = dyn_cast<Function>(callee.getCallee())) {
      function->setDoesNotThrow();
      function->setConvergent();
    }
    // The totals exist in every metered module, for the host to read.
    device_total(module_, kFuelTotal);
    device_total(module_, kSignatureTotal);
    return callee;
  }

  Module &module_;
  Type *i64_;
  DenseMap<Function *, Value *> pairs_;
  SmallVector<Value *, 32> charge_code_;
  SmallPtrSet<Function *, 16> stopping_;
};

// A block that calls something other than an intrinsic: its loop keeps its
// per-turn charge.
bool holds_call(const BasicBlock &block) {
  for (const Instruction &instruction : block)
    if (const auto *call = dyn_cast<CallBase>(&instruction))
      if (!isa<IntrinsicInst>(call))
        return true;
  return false;
}

} // namespace

PreservedAnalyses KernelMeteringPass::run(Module &module, ModuleAnalysisManager &analyses) {
  // Device IR only, and once: opt's default pipelines run the pass again at
  // their end, on code already lowered for the CPU.
  if (!Triple(module.getTargetTriple()).isNVPTX() || module.getModuleFlag(kMeteredFlag))
    return PreservedAnalyses::all();
  module.addModuleFlag(Module::Max, kMeteredFlag, 1);
  SmallPtrSet<Function *, 16> kernels = find_kernels(module);

  // Charges are taken from the code as compiled, before anything is added.
  SmallVector<Function *, 32> metered;
  DenseMap<Function *, SmallVector<vorn::metering::BlockCharge, 16>> charges;
  DenseMap<Function *, Exit> exits;
  for (Function &function : module) {
    if (!is_metered(function))
      continue;
    metered.push_back(&function);
    charges[&function] = vorn::metering::block_charges(function, seed_);
    exits[&function] = kernels.contains(&function)      ? Exit::Kernel
                       : only_called_directly(function) ? Exit::Threaded
                                                        : Exit::Atomic;
  }
  if (metered.empty())
    return PreservedAnalyses::all();

  // Threaded functions take their callers' pairs: new signatures first, then
  // every call (wherever its block has moved to) passes the right pair.
  SmallVector<std::pair<Function *, Function *>, 16> threaded;
  for (Function *&function : metered)
    if (exits[function] == Exit::Threaded) {
      // A last parameter: the address of the caller's words {fuel, signature, stop}.
      Function *replacement =
          vorn::metering::widen_function(*function, {Type::getInt64PtrTy(module.getContext())}, {"metering.pair"});
      threaded.push_back({function, replacement});
      charges[replacement] = std::move(charges[function]);
      exits[replacement] = Exit::Threaded;
      function = replacement;
    }
  Instrumenter instrumenter(module);
  for (auto [old_function, function] : threaded) {
    charges.erase(old_function);
    exits.erase(old_function);
    // The words may be the caller's own (an alloca): no call stays a tail call.
    vorn::metering::rewrite_direct_calls(
        *old_function, *function,
        [&](CallBase &call) { return SmallVector<Value *, 2>{instrumenter.pair_for(*call.getFunction(), exits)}; },
        vorn::metering::TailCalls::Drop);
  }
  instrumenter.set_stopping(stopping_functions(exits));

  FunctionAnalysisManager &function_analyses =
      analyses.getResult<FunctionAnalysisManagerModuleProxy>(module).getManager();
  for (Function *function : metered) {
    forget_memory_effects(*function);
    SmallVector<vorn::metering::CountedLoop, 4> loops;
    function_analyses.invalidate(*function, PreservedAnalyses::none()); // its calls may have changed
    if (!charges[function].empty())
      loops = vorn::metering::prepare_counted_loops(*function,
                                                    function_analyses.getResult<ScalarEvolutionAnalysis>(*function),
                                                    function_analyses.getResult<LoopAnalysis>(*function), holds_call);
    instrumenter.instrument(*function, charges[function], loops, exits[function]);
    function_analyses.invalidate(*function, PreservedAnalyses::none());
  }
  return PreservedAnalyses::none();
}

} // namespace vorn::kernel_metering
