// A kernel with block barriers as a function that runs one thread from a
// resume point to its next barrier: the form the loop runner calls for each
// thread of a block in turn, region after region, without a stack per thread.
#include "lowering_steps.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/PostOrderIterator.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/Cloning.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/ValueMapper.h"

using namespace llvm;

namespace vorn::kernel {

namespace {

constexpr uint64_t kMostFrameAlignment = 64; // the driver's frame memory is aligned so
constexpr uint64_t kMostCopiedBytes = 1024;  // arrays copied in and out of the frame per region

struct Barrier {
  BasicBlock *before; // ends where the thread stops
  BasicBlock *at;     // the wait alone: its edge, for the liveness
  BasicBlock *after;  // where the thread resumes
  int kind;
  Value *vote;      // the thread's vote, in place (the counting and voting barriers), or null
  int warp_op = -1; // VORN_WARP_*, for a warp operation (its operands stored in `before`)
};

// The instructions live on entry to `after` of each barrier: what a thread
// must keep from before the barrier to after it.
SetVector<Instruction *> live_across(Function &function, const std::vector<Barrier> &barriers) {
  DenseMap<BasicBlock *, DenseSet<Instruction *>> live_in;
  bool changed = true;
  const ReversePostOrderTraversal<Function *> order(&function);
  SmallVector<BasicBlock *, 64> post(order.begin(), order.end());
  std::reverse(post.begin(), post.end());
  while (changed) {
    changed = false;
    for (BasicBlock *block : post) {
      DenseSet<Instruction *> live;
      for (BasicBlock *successor : successors(block)) {
        for (Instruction *value : live_in[successor])
          live.insert(value);
        for (PHINode &phi : successor->phis())
          if (auto *incoming = dyn_cast<Instruction>(phi.getIncomingValueForBlock(block)))
            live.insert(incoming);
      }
      for (Instruction &instruction : reverse(*block)) {
        live.erase(&instruction);
        if (isa<PHINode>(instruction))
          continue;
        for (Value *operand : instruction.operands())
          if (auto *used = dyn_cast<Instruction>(operand))
            live.insert(used);
      }
      DenseSet<Instruction *> &known = live_in[block];
      if (live.size() != known.size()) {
        known = std::move(live);
        changed = true;
      }
    }
  }
  SetVector<Instruction *> across;
  for (const Barrier &barrier : barriers)
    for (Instruction *value : live_in[barrier.after])
      across.insert(value);
  // In program order, so that what is moved keeps its operands ahead of it.
  SetVector<Instruction *> ordered;
  for (BasicBlock *block : order)
    for (Instruction &instruction : *block)
      if (across.contains(&instruction))
        ordered.insert(&instruction);
  return ordered;
}

// Whether the address of `alloca` reaches anything but loads and stores
// through it (and the intrinsics that only touch its memory), or a value
// derived from it lives across a barrier: then its memory is the thread's
// own across calls.
bool needs_frame(AllocaInst &alloca, const SetVector<Instruction *> &across) {
  SmallVector<Instruction *, 16> work{&alloca};
  DenseSet<Instruction *> seen{&alloca};
  while (!work.empty()) {
    Instruction *pointer = work.pop_back_val();
    if (across.contains(pointer))
      return true;
    for (User *user : pointer->users()) {
      auto *instruction = cast<Instruction>(user);
      if (isa<GetElementPtrInst, BitCastInst, AddrSpaceCastInst>(instruction)) {
        if (seen.insert(instruction).second)
          work.push_back(instruction);
      } else if (auto *store = dyn_cast<StoreInst>(instruction)) {
        if (store->getValueOperand() == pointer)
          return true;
      } else if (!isa<LoadInst, MemIntrinsic, DbgInfoIntrinsic>(instruction) && !instruction->isLifetimeStartOrEnd()) {
        return true;
      }
    }
  }
  return false;
}

class RegionSplit {
public:
  RegionSplit(Function &regions, ArrayRef<CallInst *> calls) : function_(regions) {
    Argument *frames = regions.arg_end() - 6;
    frames_ = frames;
    lane_ = frames + 1;
    lanes_ = frames + 2;
    resume_ = frames + 3;
    result_ = frames + 4;
    wait_ = frames + 5;
    for (CallInst *call : calls)
      barriers_.push_back(isolate(*call));
  }

  // False when the thread's state cannot be kept in a frame (dynamic stack use).
  bool run(uint64_t &frame_bytes, uint64_t &thread_bytes) {
    for (Instruction &instruction : instructions(function_))
      if (auto *alloca = dyn_cast<AllocaInst>(&instruction);
          alloca && (!alloca->isStaticAlloca() || alloca->getAlign().value() > kMostFrameAlignment))
        return false;
    const SetVector<Instruction *> across = live_across(function_, barriers_);
    std::vector<AllocaInst *> framed;
    for (Instruction &instruction : function_.getEntryBlock())
      if (auto *alloca = dyn_cast<AllocaInst>(&instruction); alloca && needs_frame(*alloca, across))
        framed.push_back(alloca);
    framed_set_.insert(framed.begin(), framed.end());

    // What depends only on the thread (its indices, the parameters) is
    // computed again in every region; the rest is kept in the frame.
    std::vector<Instruction *> recomputed, kept;
    for (Instruction *value : across) {
      if (isa<AllocaInst>(value) && framed_set_.contains(cast<AllocaInst>(value)))
        continue;
      if (recomputable(value))
        recomputed.push_back(value);
      else
        kept.push_back(value);
    }
    const DenseSet<AllocaInst *> arrays(framed.begin(), framed.end());
    Instruction *alloca_point = &*function_.getEntryBlock().getFirstInsertionPt();
    // A phi too is stored where it is computed and loaded at each use: one
    // reload in its place would not reach the uses after a barrier.
    for (Instruction *value : kept)
      framed.push_back(DemoteRegToStack(*value, false, alloca_point));

    BasicBlock *body = &function_.getEntryBlock();
    LLVMContext &c = function_.getContext();
    auto *dispatch = BasicBlock::Create(c, "regions", &function_, body);
    IRBuilder<> b(dispatch);
    SwitchInst *resume = b.CreateSwitch(resume_, body, unsigned(barriers_.size()));
    b.SetInsertPoint(resume);
    // The allocas, in the new entry (static ones); those on the stack count
    // with the frame as the thread's memory.
    for (Instruction &instruction : make_early_inc_range(*body))
      if (isa<AllocaInst>(instruction))
        instruction.moveBefore(resume);
    frame_bytes = place_in_frame(b, framed, arrays);
    const DataLayout &layout = function_.getParent()->getDataLayout();
    thread_bytes = frame_bytes;
    for (Instruction &instruction : *dispatch)
      if (auto *alloca = dyn_cast<AllocaInst>(&instruction))
        thread_bytes += alloca->getAllocationSizeInBits(layout)->getFixedSize() / 8;
    for (Instruction *value : ordered_recomputed(recomputed))
      value->moveBefore(resume);

    // A thread stops at a barrier by returning it (its number, kind and
    // vote) and resumes after it through the switch.
    for (size_t i = 0; i < barriers_.size(); ++i) {
      const Barrier &barrier = barriers_[i];
      const uint32_t id = uint32_t(i + 1);
      resume->addCase(b.getInt32(id), barrier.after);
      barrier.before->getTerminator()->eraseFromParent();
      IRBuilder<> stop(barrier.before);
      Value *code = stop.getInt32(id | uint32_t(barrier.kind) << kRegionKindShift |
                                  (barrier.warp_op >= 0 ? VORN_REGION_WARP : 0));
      if (barrier.vote)
        code = stop.CreateOr(code, barrier.vote);
      for (auto [local, place, bytes] : copied_)
        stop.CreateMemCpy(place, local->getAlign(), local, local->getAlign(), bytes);
      stop.CreateRet(code);
      barrier.at->eraseFromParent();
    }
    for (BasicBlock &block : function_)
      if (auto *ret = dyn_cast<ReturnInst>(block.getTerminator()); ret && !ret->getReturnValue()) {
        ReturnInst::Create(c, ConstantInt::get(Type::getInt32Ty(c), 0), ret);
        ret->eraseFromParent();
      }
    return true;
  }

private:
  // Splits the block so that the call stands alone between `before` and
  // `after`; its result becomes the barrier's value passed at resumption.
  Barrier isolate(CallInst &call) {
    BasicBlock *before = call.getParent();
    BasicBlock *at = SplitBlock(before, &call);
    BasicBlock *after = SplitBlock(at, call.getNextNode());
    Function &callee = *call.getCalledFunction();
    Barrier barrier{before, at, after, 0, nullptr};
    IRBuilder<> b(&*after->getFirstInsertionPt());
    Value *value = b.CreateFreeze(result_);
    // What the thread hands over as it stops is computed there at once, so
    // that its operands are uses the demotion below sees.
    IRBuilder<> stop(before->getTerminator());
    if (auto op = warp_operation_of(callee)) {
      barrier.warp_op = *op;
      const WarpCall w = warp_call_operands(stop, call, *op);
      auto *wait_type = StructType::get(stop.getContext(), {stop.getInt32Ty(), stop.getInt32Ty(), stop.getInt64Ty(),
                                                            stop.getInt32Ty(), stop.getInt32Ty()});
      Value *wait = stop.CreateBitCast(wait_, wait_type->getPointerTo());
      Value *fields[] = {stop.getInt32(*op), w.mask, w.value, w.b, w.c};
      for (unsigned f = 0; f < 5; ++f)
        stop.CreateStore(stop.CreateZExtOrTrunc(fields[f], wait_type->getElementType(f)),
                         stop.CreateStructGEP(wait_type, wait, f));
      if (Value *result = warp_call_result(b, call, *op, value))
        call.replaceAllUsesWith(result);
    } else {
      barrier.kind = *block_barrier_kind(callee);
      if (barrier.kind != 0) {
        Value *predicate = call.getArgOperand(0);
        Value *vote = stop.CreateICmpNE(predicate, Constant::getNullValue(predicate->getType()));
        barrier.vote = stop.CreateShl(stop.CreateZExt(vote, stop.getInt32Ty()), kRegionVoteShift);
      }
      if (!call.use_empty())
        call.replaceAllUsesWith(b.CreateZExtOrTrunc(b.CreateTrunc(value, b.getInt32Ty()), call.getType()));
    }
    call.eraseFromParent();
    return barrier;
  }

  // Computed from the thread's indices, its parameters and constants alone,
  // without reading memory or trapping.
  bool recomputable(Instruction *value) {
    if (auto known = recomputable_.find(value); known != recomputable_.end())
      return known->second;
    bool result =
        !isa<PHINode, AllocaInst>(value) && !value->mayReadOrWriteMemory() && isSafeToSpeculativelyExecute(value);
    recomputable_[value] = false; // no cycles through non-phi instructions, but be safe
    for (Value *operand : value->operands()) {
      if (!result)
        break;
      if (operand == resume_ || operand == result_ || operand == wait_)
        result = false;
      else if (auto *alloca = dyn_cast<AllocaInst>(operand); alloca && framed_set_.contains(alloca))
        continue;
      else if (auto *instruction = dyn_cast<Instruction>(operand))
        result = recomputable(instruction);
    }
    return recomputable_[value] = result;
  }

  // The recomputed values with the operands they need, in program order.
  std::vector<Instruction *> ordered_recomputed(const std::vector<Instruction *> &roots) {
    DenseSet<Instruction *> needed;
    SmallVector<Instruction *, 32> work(roots.begin(), roots.end());
    while (!work.empty()) {
      Instruction *value = work.pop_back_val();
      if (!needed.insert(value).second)
        continue;
      for (Value *operand : value->operands())
        if (auto *instruction = dyn_cast<Instruction>(operand); instruction && !isa<AllocaInst>(instruction))
          work.push_back(instruction);
    }
    std::vector<Instruction *> ordered;
    for (BasicBlock *block : ReversePostOrderTraversal<Function *>(&function_))
      for (Instruction &instruction : *block)
        if (needed.contains(&instruction))
          ordered.push_back(&instruction);
    return ordered;
  }

  // Each framed alloca becomes the thread's element of an array over the
  // block's threads (lane-major, so that a region's loop over threads reads
  // and writes consecutive elements). The kernel's own small arrays stay on
  // the stack, copied from the frame as a region starts and back as it stops,
  // so that within a region they may live in registers. Returns the bytes per
  // thread.
  uint64_t place_in_frame(IRBuilder<> &b, std::vector<AllocaInst *> &framed, const DenseSet<AllocaInst *> &arrays) {
    const DataLayout &layout = function_.getParent()->getDataLayout();
    std::stable_sort(framed.begin(), framed.end(),
                     [](AllocaInst *x, AllocaInst *y) { return x->getAlign().value() > y->getAlign().value(); });
    uint64_t offset = 0;
    for (AllocaInst *alloca : framed) {
      const uint64_t align = alloca->getAlign().value();
      const uint64_t size = alignTo(alloca->getAllocationSizeInBits(layout)->getFixedSize() / 8, align);
      Value *start = b.CreateAdd(b.CreateMul(lanes_, b.getInt64(offset)), b.CreateMul(lane_, b.getInt64(size)));
      Value *place = b.CreateInBoundsGEP(b.getInt8Ty(), frames_, start);
      Value *typed = b.CreatePointerBitCastOrAddrSpaceCast(place, alloca->getType());
      SmallVector<Instruction *, 8> markers;
      for (User *user : alloca->users())
        if (auto *instruction = dyn_cast<Instruction>(user))
          if (instruction->isLifetimeStartOrEnd())
            markers.push_back(instruction);
      for (Instruction *marker : markers)
        marker->eraseFromParent();
      offset += size;
      if (arrays.contains(alloca) && size <= kMostCopiedBytes) {
        b.CreateMemCpy(alloca, alloca->getAlign(), place, alloca->getAlign(), size);
        copied_.push_back({alloca, place, size});
        continue;
      }
      alloca->replaceAllUsesWith(typed);
      alloca->eraseFromParent();
    }
    return offset;
  }

  Function &function_;
  Value *frames_, *lane_, *lanes_, *resume_, *result_, *wait_;
  std::vector<Barrier> barriers_;
  DenseSet<AllocaInst *> framed_set_;
  DenseMap<Instruction *, bool> recomputable_;
  struct Copied {
    AllocaInst *local;
    Value *place;
    uint64_t bytes;
  };
  std::vector<Copied> copied_;
};

} // namespace

Road road_of(Function &kernel) {
  Road road = Road::loops;
  for (Function *reached : reachable_functions(&kernel))
    for (Instruction &instruction : instructions(*reached)) {
      auto *call = dyn_cast<CallBase>(&instruction);
      if (!call)
        continue;
      if (call->hasFnAttr(Attribute::ReturnsTwice) || isa<InvokeInst, CallBrInst>(call))
        return Road::fibers;
      Function *callee = call->getCalledFunction();
      if (!callee)
        continue;
      if (callee->hasFnAttribute(Attribute::ReturnsTwice) || callee->getName() == "__vorn_nanosleep")
        return Road::fibers;
      if (!waits_for_threads(*callee))
        continue;
      if (reached != &kernel)
        return Road::fibers;
      if (warp_operation_of(*callee))
        road = Road::regions;
      else if (!block_barrier_kind(*callee))
        return Road::fibers;
    }
  return road;
}

bool split_at_barriers(Kernel &entry) {
  Function &kernel = *entry.function;
  LLVMContext &c = kernel.getContext();
  FunctionType *type = kernel.getFunctionType();
  SmallVector<Type *, 12> params(type->param_begin(), type->param_end());
  params.append({Type::getInt8PtrTy(c), Type::getInt64Ty(c), Type::getInt64Ty(c), Type::getInt32Ty(c),
                 Type::getInt64Ty(c), Type::getInt8PtrTy(c)});
  auto *function = Function::Create(FunctionType::get(Type::getInt32Ty(c), params, false), GlobalValue::InternalLinkage,
                                    kernel.getName() + ".vorn.regions", kernel.getParent());
  ValueToValueMapTy map;
  for (unsigned i = 0; i < kernel.arg_size(); ++i) {
    map[kernel.getArg(i)] = function->getArg(i);
    function->getArg(i)->setName(kernel.getArg(i)->getName());
  }
  SmallVector<ReturnInst *, 4> returns;
  CloneFunctionInto(function, &kernel, map, CloneFunctionChangeType::LocalChangesOnly, returns);
  function->addParamAttr(kernel.arg_size(), Attribute::NoAlias);

  SmallVector<CallInst *, 8> calls;
  for (Instruction &instruction : instructions(*function))
    if (auto *call = dyn_cast<CallInst>(&instruction))
      if (Function *callee = call->getCalledFunction();
          callee && (block_barrier_kind(*callee) || warp_operation_of(*callee)))
        calls.push_back(call);
  RegionSplit split(*function, calls);
  if (!split.run(entry.frame_bytes, entry.thread_bytes)) {
    function->eraseFromParent();
    return false;
  }
  entry.regions = function;
  entry.barriers = unsigned(calls.size());
  return true;
}

} // namespace vorn::kernel
