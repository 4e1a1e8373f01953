#include "counted_loops.h"

#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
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
    const SCEV *backedges;
  };
  SmallVector<Found, 4> found;
  for (Loop *loop : loops.getLoopsInPreorder()) {
    BasicBlock *block = loop->getHeader();
    if (loop->getNumBlocks() != 1 || loop->getExitingBlock() != block || !loop->getExitBlock() ||
        !isa<BranchInst>(block->getTerminator()) || holds_call(*block))
      continue;
    const SCEV *backedges = evolution.getBackedgeTakenCount(loop);
    if (isa<SCEVCouldNotCompute>(backedges) || backedges->getType()->getIntegerBitWidth() > 64)
      continue;
    found.push_back({block, loop->getExitBlock(), backedges});
  }
  SmallVector<CountedLoop, 4> counted;
  const DataLayout &layout = function.getParent()->getDataLayout();
  SCEVExpander expander(evolution, layout, "metering.trip");
  for (const Found &loop : found) {
    BasicBlock *exit = SplitEdge(loop.block, loop.exit);
    exit->setName("metering.loop.exit");
    Instruction *at = exit->getTerminator();
    Value *backedges = expander.expandCodeFor(loop.backedges, loop.backedges->getType(), at);
    IRBuilder<> builder(at);
    Value *trip = builder.CreateAdd(builder.CreateZExt(backedges, builder.getInt64Ty()), builder.getInt64(1),
                                    "metering.trip.count");
    counted.push_back({loop.block, exit, trip});
  }
  return counted;
}

} // namespace vorn::metering
