#include "grouped_checks.h"

#include <algorithm>

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Analysis/AssumptionCache.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/OptimizationRemarkEmitter.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/TargetLibraryInfo.h"
#include "llvm/Analysis/TargetTransformInfo.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/LoopSimplify.h"
#include "llvm/Transforms/Utils/LoopUtils.h"
#include "llvm/Transforms/Utils/UnrollLoop.h"

using namespace llvm;

namespace vorn::metering {
namespace {

// A group holds at most this many instructions of the loop (IR instructions,
// the charges included; more in a loop with calls, whose check also loads
// the accumulator) and at most this many turns: a loop of 10 instructions a
// turn checks once every 16 turns. Larger groups cost more than they save in
// the merge loops of a stable sort (register pressure).
constexpr unsigned kGroupInstructions = 200;
constexpr unsigned kCallingGroupInstructions = 320;

bool calls_in(const Loop &loop, const BasicBlock *commit) {
  for (const BasicBlock *block : loop.blocks())
    if (block != commit)
      for (const Instruction &instruction : *block)
        if (isa<CallBase>(instruction) && !isa<IntrinsicInst>(instruction))
          return true;
  return false;
}
constexpr unsigned kMostTurns = 16;

constexpr const char *kGroupedCheck = "vorn.metering.grouped";

// The loop's instructions a turn, without the check's commit (it runs once
// in 2^15 fuel).
unsigned instructions_of(const Loop &loop, const BasicBlock *commit) {
  unsigned count = 0;
  for (const BasicBlock *block : loop.blocks())
    if (block != commit)
      count += block->size();
  return count;
}

} // namespace

void check_once_per_group(Function &function, ArrayRef<WeakTrackingVH> checks, FunctionAnalysisManager &analyses) {
  if (checks.empty() || function.hasOptNone())
    return;
  SmallPtrSet<Instruction *, 8> firsts;
  for (const WeakTrackingVH &check : checks)
    if (auto *branch = dyn_cast_or_null<BranchInst>(check); branch && branch->isConditional()) {
      firsts.insert(branch);
      branch->setMetadata(kGroupedCheck, MDNode::get(function.getContext(), {}));
    }

  DominatorTree dominators(function);
  LoopInfo loops(dominators);
  AssumptionCache assumptions(function);
  ScalarEvolution evolution(function, analyses.getResult<TargetLibraryAnalysis>(function), assumptions, dominators,
                            loops);
  const TargetTransformInfo &target = analyses.getResult<TargetIRAnalysis>(function);
  OptimizationRemarkEmitter remarks(&function);
  SmallPtrSet<const BasicBlock *, 8> unrolled; // a loop with several back edges is grouped once
  for (const WeakTrackingVH &check : checks) {
    auto *branch = dyn_cast_or_null<BranchInst>(check);
    Loop *loop = branch ? loops.getLoopFor(branch->getParent()) : nullptr;
    if (!loop || !loop->isInnermost() || !unrolled.insert(loop->getHeader()).second)
      continue;
    const BasicBlock *commit = branch->getSuccessor(0);
    const unsigned budget = calls_in(*loop, commit) ? kCallingGroupInstructions : kGroupInstructions;
    const unsigned turns = std::min(kMostTurns, budget / instructions_of(*loop, commit));
    if (turns < 2)
      continue;
    simplifyLoop(loop, &dominators, &loops, &evolution, &assumptions, nullptr, /*PreserveLCSSA=*/false);
    formLCSSARecursively(*loop, dominators, &loops, &evolution);
    UnrollLoop(loop,
               {turns, /*Force=*/true, /*Runtime=*/false, /*AllowExpensiveTripCount=*/false,
                /*UnrollRemainder=*/false, /*ForgetAllSCEV=*/false},
               &loops, &evolution, &dominators, &assumptions, &target, &remarks, /*PreserveLCSSA=*/true);
  }

  // The copies' checks never commit: each goes on to the rest of its copy.
  const unsigned kind = function.getContext().getMDKindID(kGroupedCheck);
  bool dropped = false;
  for (BasicBlock &block : function)
    if (auto *branch = dyn_cast<BranchInst>(block.getTerminator()); branch && branch->getMetadata(kind)) {
      branch->setMetadata(kind, nullptr);
      if (firsts.count(branch))
        continue;
      Value *condition = branch->getCondition();
      branch->setCondition(ConstantInt::getFalse(function.getContext()));
      ConstantFoldTerminator(&block);
      RecursivelyDeleteTriviallyDeadInstructions(condition);
      dropped = true;
    }
  if (dropped)
    removeUnreachableBlocks(function);
}

} // namespace vorn::metering
