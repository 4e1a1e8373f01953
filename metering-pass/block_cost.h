// The fuel a basic block charges each time it is entered.
//
// Cost rule: one unit per IR instruction that generates code, the terminator
// excluded. Not counted: PHI nodes, debug and lifetime markers and the other
// intrinsics that emit nothing, pointer-to-pointer casts, calls of the metering
// runtime, and a call in return position (directly followed by the return of
// its result, or of nothing) because together with the return it is the
// block's exit, and sanitizer checks (instructions marked !nosanitize), so a
// sanitized build charges the same on every run. So a block that only
// returns costs 0 and a function that only forwards to another charges
// nothing itself. A landing block whose only work is to end the process
// costs kProcessEndingLandingCost.
#pragma once

#include <cstdint>

#include "llvm/ADT/StringRef.h"

namespace llvm {
class BasicBlock;
class Instruction;
} // namespace llvm

namespace vorn::metering {

inline constexpr uint64_t kProcessEndingLandingCost = 4;

bool generates_code(const llvm::Instruction &instruction);
bool is_metering_runtime_name(llvm::StringRef name);
bool is_metering_runtime_call(const llvm::Instruction &instruction);
uint64_t block_cost(const llvm::BasicBlock &block);

} // namespace vorn::metering
