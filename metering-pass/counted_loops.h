// Loops charged at their exit. A loop of one block that makes no call, is
// entered by one edge and whose trip count n the compiler can compute is
// charged once, on its exit edge: fuel n·c and the block's constant when n is odd. Nothing reads the
// accumulators inside such a loop, so they hold exactly what per-iteration
// charges would leave at the next call or return.
#pragma once

#include <cstdint>

#include "llvm/ADT/SmallVector.h"

namespace llvm {
class BasicBlock;
class Function;
class Value;
class ScalarEvolution;
class LoopInfo;
} // namespace llvm

namespace vorn::metering {

struct CountedLoop {
  llvm::BasicBlock *block; // the loop's one block, charged per iteration before
  llvm::BasicBlock *exit;  // a block of its own on the exit edge, where the charge goes
  llvm::Value *trip_count; // 64-bit number of times the block runs, computed in `exit`
};

// Finds the counted loops among `charged` blocks that hold no call, splits
// their exit edges and computes their trip counts there. Runs before any
// other instrumentation of the function, while the analyses hold.
llvm::SmallVector<CountedLoop, 4> prepare_counted_loops(llvm::Function &function, llvm::ScalarEvolution &evolution,
                                                        llvm::LoopInfo &loops,
                                                        bool (*holds_call)(const llvm::BasicBlock &));

} // namespace vorn::metering
