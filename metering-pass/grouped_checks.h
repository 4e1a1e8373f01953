// Tight loops check their uncommitted fuel once per group of turns. A bound
// check costs a compare and a branch; in a loop of a few instructions a turn
// (a partition or merge loop) that is a quarter of the loop. So a small loop
// without calls is unrolled into a group of copies, each keeping its own
// exits and charges (the fuel and signature at every exit stay exactly what
// they were), and only the first copy keeps the check: the fuel between two
// checks grows to a group's turns, still a fixed amount.
#pragma once

#include "llvm/ADT/ArrayRef.h"
#include "llvm/IR/PassManager.h"
#include "llvm/IR/ValueHandle.h"

namespace vorn::metering {

// `checks`: the branches of the bound checks placed at the headers of loops
// without calls, right after the header's charge. Functions built without
// optimisation (optnone) are left as they are.
void check_once_per_group(llvm::Function &function, llvm::ArrayRef<llvm::WeakTrackingVH> checks,
                          llvm::FunctionAnalysisManager &analyses);

} // namespace vorn::metering
