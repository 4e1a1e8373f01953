#include "counted_loops.h"

#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"

using namespace llvm;

namespace vorn::metering {

SmallVector<CountedLoop, 4> prepare_counted_loops(Function &function, ScalarEvolution &evolution, LoopInfo &loops,
                                                  bool (*holds_call)(const BasicBlock &)) {
  struct Found {
    BasicBlock *block;
    BasicBlock *exit;
    Value *backedges;
  };
  // The backedge counts are expanded before the loops (at the end of the one
  // block outside that enters each), before any edge is split: the expander checks dominance on the function's
  // dominator tree, which knows no block added later, so code it placed in one loop's new exit block would look fit for
  // reuse anywhere.
  SmallVector<Found, 4> found;
  const DataLayout &layout = function.getParent()->getDataLayout();
  SCEVExpander expander(evolution, layout, "metering.trip");
  for (Loop *loop : loops.getLoopsInPreorder()) {
    BasicBlock *block = loop->getHeader();
    BasicBlock *entering = loop->getLoopPredecessor();
    // One edge in: the charge goes on it (a switch with two cases into the
    // loop would let one of them in uncharged).
    if (loop->getNumBlocks() != 1 || loop->getExitingBlock() != block || !loop->getExitBlock() || !entering ||
        llvm::count(successors(entering), block) != 1 || !isa<BranchInst>(block->getTerminator()) || holds_call(*block))
      continue;
    const SCEV *backedges = evolution.getBackedgeTakenCount(loop);
    if (isa<SCEVCouldNotCompute>(backedges) || backedges->getType()->getIntegerBitWidth() > 64 ||
        !isSafeToExpandAt(backedges, entering->getTerminator(), evolution))
      continue;
    found.push_back({block, loop->getExitBlock(),
                     expander.expandCodeFor(backedges, backedges->getType(), entering->getTerminator())});
  }
  SmallVector<CountedLoop, 4> counted;
  for (const Found &loop : found) {
    BasicBlock *exit = SplitEdge(loop.block, loop.exit);
    exit->setName("metering.loop.exit");
    Instruction *at = exit->getTerminator();
    Value *backedges = loop.backedges;
    IRBuilder<> builder(at);
    Value *trip = builder.CreateAdd(builder.CreateZExt(backedges, builder.getInt64Ty()), builder.getInt64(1),
                                    "metering.trip.count");
    counted.push_back({loop.block, exit, trip});
  }
  return counted;
}

} // namespace vorn::metering
