#include "access_check.h"

#include <map>
#include <optional>
#include <tuple>

#include "lowering_steps.h"
#include "softgpu/kernel_abi.h"
#include "llvm/Analysis/Utils/Local.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/GetElementPtrTypeIterator.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/IntrinsicsNVPTX.h"
#include "llvm/IR/Module.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"

using namespace llvm;

namespace vorn::kernel {

namespace {

constexpr unsigned kSharedAddressSpace = 3;

// A variable whose accesses are checked inline: the thread's own (a local, a
// parameter passed by value) or the module's (__device__, __constant__).
struct KnownObject {
  Value *base;
  uint64_t bytes;
  unsigned flags; // VORN_CHECK_LOCAL or VORN_CHECK_VARIABLE
};

std::optional<KnownObject> known_object(Value *pointer, const DataLayout &layout) {
  Value *object = getUnderlyingObject(pointer, 0);
  if (auto *local = dyn_cast<AllocaInst>(object)) {
    if (auto bits = local->getAllocationSizeInBits(layout); bits && !bits->isScalable())
      return KnownObject{local, bits->getFixedSize() / 8, VORN_CHECK_LOCAL};
    return std::nullopt;
  }
  if (auto *variable = dyn_cast<GlobalVariable>(object)) {
    // Shared memory goes to the checker, which also watches it for races.
    if (variable->isDeclaration() || variable->getAddressSpace() == kSharedAddressSpace)
      return std::nullopt;
    const uint64_t bytes = layout.getTypeAllocSize(variable->getValueType());
    if (bytes == 0)
      return std::nullopt;
    return KnownObject{variable, bytes, VORN_CHECK_VARIABLE};
  }
  if (auto *argument = dyn_cast<Argument>(object); argument && argument->hasByValAttr())
    return KnownObject{argument, layout.getTypeAllocSize(argument->getParamByValType()), VORN_CHECK_LOCAL};
  return std::nullopt;
}

// The byte offset of `pointer` from `object`, from the GEPs between them;
// none when something else (a phi, a select, a load) is in the way.
std::optional<Value *> offset_from(IRBuilder<> &b, const DataLayout &layout, Value *pointer, Value *object) {
  Value *offset = b.getInt64(0);
  while (pointer != object) {
    if (auto *gep = dyn_cast<GEPOperator>(pointer)) {
      Value *step = EmitGEPOffset(&b, layout, gep);
      offset = b.CreateAdd(offset, b.CreateSExtOrTrunc(step, b.getInt64Ty()));
      pointer = gep->getPointerOperand();
    } else if (auto *cast = dyn_cast<Operator>(pointer);
               cast && (cast->getOpcode() == Instruction::BitCast || cast->getOpcode() == Instruction::AddrSpaceCast)) {
      pointer = cast->getOperand(0);
    } else {
      return std::nullopt;
    }
  }
  return offset;
}

// The device heap's functions: C's and C++'s (every form of new and delete).
enum class HeapCall { none, allocate, allocate_aligned, release };
HeapCall heap_call_of(const Function &callee) {
  if (!callee.isDeclaration())
    return HeapCall::none;
  const StringRef name = callee.getName();
  if (name == "malloc" || name == "_Znwm" || name == "_Znam" || name == "_ZnwmRKSt9nothrow_t" ||
      name == "_ZnamRKSt9nothrow_t")
    return HeapCall::allocate;
  if (name.startswith("_ZnwmSt11align_val_t") || name.startswith("_ZnamSt11align_val_t"))
    return HeapCall::allocate_aligned;
  if (name == "free" || name.startswith("_ZdlPv") || name.startswith("_ZdaPv"))
    return HeapCall::release;
  return HeapCall::none;
}

// An access the checker answers at run time, kept until its region ends so
// that accesses next to each other from one base are checked by one call
// (which also leaves them next to each other for the vectorisers).
struct Deferred {
  Instruction *at;
  Value *pointer;
  // pointer = root + the variable GEP indices times their strides + offset
  Value *root;
  SmallVector<std::tuple<Value *, int, int64_t>, 2> variables; // (x, widened, stride)
  int64_t offset;
  uint64_t bytes;
  unsigned flags;
  bool same_base(const Deferred &other) const { return root == other.root && variables == other.variables; }
};

// An index without its constant term: x + c or x | c (no bits in common),
// itself or widened (where the widening cannot wrap), gives x and how it is
// widened (0 not, 1 zero-, 2 sign-extended), adding c to `constant`.
std::optional<std::pair<Value *, int>> without_constant(Value *index, const DataLayout &layout, int64_t &constant) {
  int widened = 0;
  Value *inner = index;
  if (isa<ZExtInst>(index) || isa<SExtInst>(index)) {
    widened = isa<ZExtInst>(index) ? 1 : 2;
    inner = cast<CastInst>(index)->getOperand(0);
  }
  auto *term = dyn_cast<BinaryOperator>(inner);
  if (!term || !isa<ConstantInt>(term->getOperand(1)) ||
      (term->getOpcode() != Instruction::Add && term->getOpcode() != Instruction::Or))
    return widened ? std::optional(std::pair{inner, widened}) : std::nullopt; // x widened, no constant
  const auto *c = cast<ConstantInt>(term->getOperand(1));
  bool splits = false;
  if (term->getOpcode() == Instruction::Add)
    splits = widened == 0 || (widened == 1 ? term->hasNoUnsignedWrap() : term->hasNoSignedWrap());
  else if (term->getOpcode() == Instruction::Or)
    splits = !c->isNegative() && haveNoCommonBitsSet(term->getOperand(0), term->getOperand(1), layout);
  if (!splits)
    return std::nullopt;
  constant += c->getSExtValue();
  return std::pair{term->getOperand(0), widened};
}

// Splits a pointer into its root, its variable indices and its constant byte offset.
void decompose(Value *pointer, const DataLayout &layout, Deferred &into) {
  into.offset = 0;
  into.variables.clear();
  for (;;) {
    if (auto *cast = dyn_cast<Operator>(pointer);
        cast && (cast->getOpcode() == Instruction::BitCast || cast->getOpcode() == Instruction::AddrSpaceCast)) {
      pointer = cast->getOperand(0);
      continue;
    }
    auto *gep = dyn_cast<GEPOperator>(pointer);
    if (!gep)
      break;
    for (gep_type_iterator step = gep_type_begin(gep), end = gep_type_end(gep); step != end; ++step) {
      Value *index = step.getOperand();
      if (StructType *record = step.getStructTypeOrNull()) {
        into.offset += int64_t(
            layout.getStructLayout(record)->getElementOffset(unsigned(cast<ConstantInt>(index)->getZExtValue())));
        continue;
      }
      const auto stride = int64_t(layout.getTypeAllocSize(step.getIndexedType()).getFixedSize());
      if (auto *constant = dyn_cast<ConstantInt>(index)) {
        into.offset += constant->getSExtValue() * stride;
        continue;
      }
      int64_t constant = 0;
      if (const auto variable = without_constant(index, layout, constant)) {
        into.offset += constant * stride;
        into.variables.emplace_back(variable->first, variable->second, stride);
      } else {
        into.variables.emplace_back(index, 0, stride);
      }
    }
    pointer = gep->getPointerOperand();
  }
  into.root = pointer;
}

class Instrumenter {
public:
  explicit Instrumenter(Module &module) : module_(module), layout_(module.getDataLayout()), c_(module.getContext()) {
    Type *i8p = Type::getInt8PtrTy(c_), *i64 = Type::getInt64Ty(c_), *i32 = Type::getInt32Ty(c_);
    Type *void_type = Type::getVoidTy(c_);
    check_access_ =
        module.getOrInsertFunction("__vorn_check_access", FunctionType::get(void_type, {i8p, i64, i32, i8p}, false));
    check_object_ = module.getOrInsertFunction("__vorn_check_object",
                                               FunctionType::get(void_type, {i8p, i64, i64, i32, i8p, i64}, false));
    check_sync_ = module.getOrInsertFunction("__vorn_check_sync", FunctionType::get(void_type, {i32, i8p}, false));
    check_malloc_ = module.getOrInsertFunction("__vorn_check_malloc", FunctionType::get(i8p, {i64, i64}, false));
    check_free_ = module.getOrInsertFunction("__vorn_check_free", FunctionType::get(void_type, {i8p, i8p}, false));
    site_type_ = StructType::get(c_, {i8p, i8p, i32, i32});
  }

  // Checks [pointer, pointer + bytes) before `at`; an access the checker
  // answers may be deferred to `region` (plain loads and stores of a known size).
  void access(Instruction &at, Value *pointer, Value *bytes, unsigned flags,
              SmallVectorImpl<Deferred> *region = nullptr) {
    IRBuilder<> b(&at);
    bytes = b.CreateZExtOrTrunc(bytes, b.getInt64Ty());
    const auto object = known_object(pointer, layout_);
    std::optional<Value *> offset;
    if (object)
      offset = offset_from(b, layout_, pointer, object->base);
    if (!offset) {
      auto *known_bytes = dyn_cast<ConstantInt>(bytes);
      if (region && known_bytes && !(flags & VORN_CHECK_ATOMIC)) {
        Deferred access{&at, pointer, nullptr, {}, 0, known_bytes->getZExtValue(), flags};
        decompose(pointer, layout_, access);
        region->push_back(std::move(access));
        return;
      }
      Value *address = b.CreatePointerBitCastOrAddrSpaceCast(pointer, b.getInt8PtrTy());
      b.CreateCall(check_access_, {address, bytes, b.getInt32(flags), site(at)});
      return;
    }
    Value *address = b.CreatePointerBitCastOrAddrSpaceCast(pointer, b.getInt8PtrTy());
    auto *known_offset = dyn_cast<ConstantInt>(*offset);
    auto *known_bytes = dyn_cast<ConstantInt>(bytes);
    if (known_offset && known_bytes && !known_offset->isNegative() && known_offset->getZExtValue() <= object->bytes &&
        known_bytes->getZExtValue() <= object->bytes - known_offset->getZExtValue())
      return; // in bounds, as the compiler can see
    Value *object_bytes = b.getInt64(object->bytes);
    // Unsigned: a negative offset is out of bounds too.
    Value *outside =
        b.CreateOr(b.CreateICmpUGT(*offset, object_bytes), b.CreateICmpUGT(bytes, b.CreateSub(object_bytes, *offset)));
    Instruction *report = SplitBlockAndInsertIfThen(outside, &at, false);
    IRBuilder<> r(report);
    r.CreateCall(check_object_, {address, *offset, bytes, r.getInt32(flags | object->flags), site(at), object_bytes});
  }

  // One call per run of adjacent or overlapping bytes of one base and kind,
  // at the region's start where the base is defined by then, else before the
  // run's first access; the first access's position names it.
  void flush(SmallVectorImpl<Deferred> &region) {
    if (region.empty())
      return;
    Instruction *start = region.front().at;
    // Grouped by base in the order of each base's first access (the module
    // must not depend on where values lie in memory), then by offset.
    SmallVector<std::size_t, 16> base_of(region.size());
    SmallVector<const Deferred *, 16> bases;
    for (std::size_t i = 0; i < region.size(); ++i) {
      const auto *found =
          std::find_if(bases.begin(), bases.end(), [&](const Deferred *b) { return b->same_base(region[i]); });
      base_of[i] = std::size_t(found - bases.begin());
      if (found == bases.end())
        bases.push_back(&region[i]);
    }
    SmallVector<std::size_t, 16> sorted(region.size());
    for (std::size_t i = 0; i < sorted.size(); ++i)
      sorted[i] = i;
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
      return std::tuple(base_of[a], region[a].flags, region[a].offset) <
             std::tuple(base_of[b], region[b].flags, region[b].offset);
    });
    for (std::size_t i = 0; i < sorted.size();) {
      const Deferred &first = region[sorted[i]];
      int64_t end = first.offset + int64_t(first.bytes);
      const Deferred *earliest = &first;
      std::size_t j = i + 1;
      for (; j < sorted.size() && base_of[sorted[j]] == base_of[sorted[i]] && region[sorted[j]].flags == first.flags &&
             region[sorted[j]].offset <= end;
           ++j) {
        const Deferred &next = region[sorted[j]];
        end = std::max(end, next.offset + int64_t(next.bytes));
        if (next.at->comesBefore(earliest->at))
          earliest = &next;
      }
      // The run's start from the pointer of its first access in program order.
      auto *defined = dyn_cast<Instruction>(earliest->pointer);
      const bool ready = !defined || defined->getParent() != start->getParent() || defined->comesBefore(start);
      IRBuilder<> b(ready ? start : earliest->at);
      Value *pointer = b.CreatePointerBitCastOrAddrSpaceCast(earliest->pointer, b.getInt8PtrTy());
      Value *address = b.CreateConstGEP1_64(b.getInt8Ty(), pointer, first.offset - earliest->offset);
      b.CreateCall(check_access_,
                   {address, b.getInt64(uint64_t(end - first.offset)), b.getInt32(first.flags), site(*earliest->at)});
      i = j;
    }
    region.clear();
  }

  // The device heap's calls go to the checker, which knows its blocks.
  void heap_call(CallInst &call, HeapCall kind) {
    IRBuilder<> b(&call);
    if (kind != HeapCall::release) {
      Value *alignment = kind == HeapCall::allocate_aligned ? b.CreateZExtOrTrunc(call.getArgOperand(1), b.getInt64Ty())
                                                            : static_cast<Value *>(b.getInt64(16));
      Value *block =
          b.CreateCall(check_malloc_, {b.CreateZExtOrTrunc(call.getArgOperand(0), b.getInt64Ty()), alignment});
      call.replaceAllUsesWith(b.CreatePointerCast(block, call.getType()));
    } else {
      b.CreateCall(check_free_,
                   {b.CreatePointerBitCastOrAddrSpaceCast(call.getArgOperand(0), b.getInt8PtrTy()), site(call)});
    }
    call.eraseFromParent();
  }

  void sync_after(Instruction &at, unsigned kind) {
    IRBuilder<> b(at.getNextNode());
    b.CreateCall(check_sync_, {b.getInt32(kind), site(at)});
  }
  void sync_before(Instruction &at, unsigned kind) {
    IRBuilder<> b(&at);
    b.CreateCall(check_sync_, {b.getInt32(kind), site(at)});
  }

private:
  // The source position of `at`, one constant per position.
  Constant *site(Instruction &at) {
    StringRef function = at.getFunction()->getName(), file;
    unsigned line = 0, column = 0;
    if (const DILocation *location = at.getDebugLoc().get()) {
      file = location->getFilename();
      line = location->getLine();
      column = location->getColumn();
      if (const DISubprogram *program = location->getScope()->getSubprogram(); program && !program->getName().empty())
        function = program->getName();
    }
    Constant *&constant = sites_[{function.str(), file.str(), line, column}];
    if (!constant) {
      Constant *fields[] = {
          text(function), file.empty() ? ConstantPointerNull::get(Type::getInt8PtrTy(c_)) : text(file),
          ConstantInt::get(Type::getInt32Ty(c_), line), ConstantInt::get(Type::getInt32Ty(c_), column)};
      auto *global = new GlobalVariable(module_, site_type_, true, GlobalValue::PrivateLinkage,
                                        ConstantStruct::get(site_type_, fields), "vorn.check.site");
      constant = ConstantExpr::getBitCast(global, Type::getInt8PtrTy(c_));
    }
    return constant;
  }

  Constant *text(StringRef value) {
    Constant *&constant = texts_[value.str()];
    if (!constant) {
      Constant *bytes = ConstantDataArray::getString(c_, value);
      auto *global =
          new GlobalVariable(module_, bytes->getType(), true, GlobalValue::PrivateLinkage, bytes, "vorn.check.text");
      global->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
      constant = ConstantExpr::getBitCast(global, Type::getInt8PtrTy(c_));
    }
    return constant;
  }

  Module &module_;
  const DataLayout &layout_;
  LLVMContext &c_;
  FunctionCallee check_access_, check_object_, check_sync_, check_malloc_, check_free_;
  StructType *site_type_;
  std::map<std::tuple<std::string, std::string, unsigned, unsigned>, Constant *> sites_;
  std::map<std::string, Constant *> texts_;
};

// The kernels named by nvvm.annotations (left in place for the lowering).
SmallPtrSet<Function *, 16> kernels_of(Module &module) {
  SmallPtrSet<Function *, 16> kernels;
  if (NamedMDNode *annotations = module.getNamedMetadata("nvvm.annotations"))
    for (MDNode *node : annotations->operands()) {
      if (node->getNumOperands() < 2)
        continue;
      auto *function = mdconst::dyn_extract_or_null<Function>(node->getOperand(0));
      auto *kind = dyn_cast_or_null<MDString>(node->getOperand(1));
      if (function && kind && kind->getString() == "kernel")
        kernels.insert(function);
    }
  return kernels;
}

bool is_ldg(Intrinsic::ID id) {
  return id == Intrinsic::nvvm_ldg_global_i || id == Intrinsic::nvvm_ldg_global_f || id == Intrinsic::nvvm_ldg_global_p;
}

} // namespace

PreservedAnalyses AccessCheckPass::run(Module &module, ModuleAnalysisManager &) {
  const DataLayout &layout = module.getDataLayout();
  const auto kernels = kernels_of(module);
  Instrumenter instrument(module);
  for (Function &function : module) {
    if (function.isDeclaration())
      continue;
    const bool kernel = kernels.contains(&function);
    SmallVector<Instruction *, 64> work;
    for (Instruction &instruction : instructions(function))
      work.push_back(&instruction);
    SmallVector<Deferred, 16> region;
    for (Instruction *instruction : work) {
      // A region ends with its block and at any call (barriers, the device's
      // calls, the program's own functions) or fence.
      if (!region.empty() && instruction->getParent() != region.front().at->getParent())
        instrument.flush(region);
      if ((isa<CallBase>(instruction) && !isa<DbgInfoIntrinsic>(instruction) && !instruction->isLifetimeStartOrEnd()) ||
          isa<FenceInst>(instruction) || isa<AtomicRMWInst>(instruction) || isa<AtomicCmpXchgInst>(instruction))
        instrument.flush(region);
      auto size_of = [&](Type *type) {
        return ConstantInt::get(Type::getInt64Ty(module.getContext()), layout.getTypeStoreSize(type).getFixedSize());
      };
      if (auto *load = dyn_cast<LoadInst>(instruction)) {
        instrument.access(*load, load->getPointerOperand(), size_of(load->getType()),
                          load->isAtomic() ? unsigned(VORN_CHECK_ATOMIC) : 0u, &region);
      } else if (auto *store = dyn_cast<StoreInst>(instruction)) {
        instrument.access(*store, store->getPointerOperand(), size_of(store->getValueOperand()->getType()),
                          VORN_CHECK_WRITE | (store->isAtomic() ? unsigned(VORN_CHECK_ATOMIC) : 0u), &region);
      } else if (auto *rmw = dyn_cast<AtomicRMWInst>(instruction)) {
        instrument.access(*rmw, rmw->getPointerOperand(), size_of(rmw->getValOperand()->getType()),
                          VORN_CHECK_WRITE | VORN_CHECK_ATOMIC);
      } else if (auto *cas = dyn_cast<AtomicCmpXchgInst>(instruction)) {
        instrument.access(*cas, cas->getPointerOperand(), size_of(cas->getCompareOperand()->getType()),
                          VORN_CHECK_WRITE | VORN_CHECK_ATOMIC);
      } else if (auto *transfer = dyn_cast<MemTransferInst>(instruction)) {
        instrument.access(*transfer, transfer->getRawSource(), transfer->getLength(), 0);
        instrument.access(*transfer, transfer->getRawDest(), transfer->getLength(), VORN_CHECK_WRITE);
      } else if (auto *set = dyn_cast<MemSetInst>(instruction)) {
        instrument.access(*set, set->getRawDest(), set->getLength(), VORN_CHECK_WRITE);
      } else if (auto *call = dyn_cast<CallInst>(instruction)) {
        Function *callee = call->getCalledFunction();
        if (!callee)
          continue;
        if (const HeapCall heap = heap_call_of(*callee); heap != HeapCall::none)
          instrument.heap_call(*call, heap);
        else if (is_ldg(callee->getIntrinsicID()))
          instrument.access(*call, call->getArgOperand(0), size_of(call->getType()), 0);
        else if (is_block_barrier(*callee) || callee->getName() == "__vorn_grid_sync")
          instrument.sync_after(*call, VORN_CHECK_SYNC_BLOCK);
        else if (callee->getIntrinsicID() == Intrinsic::nvvm_bar_warp_sync)
          instrument.sync_after(*call, VORN_CHECK_SYNC_WARP);
      } else if (auto *ret = dyn_cast<ReturnInst>(instruction); ret && kernel) {
        instrument.sync_before(*ret, VORN_CHECK_SYNC_EXIT);
      }
    }
    instrument.flush(region);
  }
  return PreservedAnalyses::none();
}

} // namespace vorn::kernel
