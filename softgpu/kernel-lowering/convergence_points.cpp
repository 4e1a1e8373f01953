// The points where a warp's lanes ask which of them run together
// (__activemask()), ranked in the order a converged warp reaches them.
#include "lowering_steps.h"
#include "llvm/ADT/PostOrderIterator.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"

using namespace llvm;

namespace vorn::kernel {

namespace {

bool is_call_to(const Instruction &instruction, const Function *callee) {
  auto *call = dyn_cast<CallInst>(&instruction);
  return call && call->getCalledFunction() == callee;
}

// The blocks in a topological order of the forward edges in which every loop's
// blocks come together: a converged warp finishes a loop's rounds before it
// goes on past the loop.
class LoopContiguousOrder {
public:
  LoopContiguousOrder(Function &function, const LoopInfo &loops) : loops_(loops) {
    for (BasicBlock *block : ReversePostOrderTraversal<Function *>(&function))
      rpo_.push_back(block);
    place(nullptr);
  }
  const std::vector<BasicBlock *> &blocks() const { return order_; }

private:
  void place(const Loop *loop) {
    for (BasicBlock *block : rpo_) {
      if (placed_.contains(block) || (loop && !loop->contains(block)))
        continue;
      // The loop just inside this one that holds the block, if any: placed whole.
      const Loop *inner = loops_.getLoopFor(block);
      if (inner != loop) {
        while (inner->getParentLoop() != loop)
          inner = inner->getParentLoop();
        place(inner);
        continue;
      }
      placed_.insert(block);
      order_.push_back(block);
    }
  }

  const LoopInfo &loops_;
  std::vector<BasicBlock *> rpo_, order_;
  SmallPtrSet<BasicBlock *, 32> placed_;
};

} // namespace

void rank_convergence_points(Module &module) {
  Function *activemask = module.getFunction("__vorn_activemask");
  if (!activemask || !activemask->isDeclaration())
    return;
  SmallSetVector<Function *, 8> askers;
  for (User *user : activemask->users())
    if (auto *call = dyn_cast<CallInst>(user); call && call->getCalledFunction() == activemask)
      askers.insert(call->getFunction());
  FunctionCallee ranked =
      module.getOrInsertFunction("__vorn_converge", FunctionType::get(activemask->getReturnType(),
                                                                      {Type::getInt32Ty(module.getContext())}, false));
  for (Function *function : askers) {
    DominatorTree dominators(*function);
    LoopInfo loops(dominators);
    // Every round of a loop that asks ends at one more such point, where the
    // lanes that took a branch of the round and those that skipped it meet.
    SmallSetVector<BasicBlock *, 8> latches;
    for (Loop *loop : loops.getLoopsInPreorder()) {
      const bool asks = any_of(loop->blocks(), [&](BasicBlock *block) {
        return any_of(*block, [&](Instruction &instruction) { return is_call_to(instruction, activemask); });
      });
      if (!asks)
        continue;
      SmallVector<BasicBlock *, 4> loop_latches;
      loop->getLoopLatches(loop_latches);
      latches.insert(loop_latches.begin(), loop_latches.end());
    }
    for (BasicBlock *latch : latches)
      IRBuilder<>(latch->getTerminator()).CreateCall(activemask);
    // Each point carries its rank: the runtime lets the lanes at the lowest go first.
    uint32_t rank = 0;
    const LoopContiguousOrder order(*function, loops);
    for (BasicBlock *block : order.blocks())
      for (Instruction &instruction : make_early_inc_range(*block)) {
        if (!is_call_to(instruction, activemask))
          continue;
        IRBuilder<> b(&instruction);
        CallInst *point = b.CreateCall(ranked, {b.getInt32(rank++)});
        instruction.replaceAllUsesWith(point);
        instruction.eraseFromParent();
      }
  }
}

} // namespace vorn::kernel
