// The fuel a basic block charges each time it is entered.
//
// Cost rule: one unit per IR instruction that generates code, the terminator
// excluded; a vector instruction costs one unit per lane of the widest
// vector it reads or writes (moving one lane in or out, a bit cast and a
// call cost one), and an inline assembly statement the number of
// instructions in its text (labels, directives and comments excluded). Not counted: PHI nodes, debug and lifetime
// markers and the other intrinsics that emit nothing, pointer-to-pointer casts, calls of the metering runtime, and a
// call in return position (directly followed by the return of its result, or of nothing) because together with the
// return it is the block's exit, and sanitizer checks (instructions marked !nosanitize), so a sanitized build charges
// the same on every run. So a block that only returns costs 0 and a function that only forwards to another charges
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
// The cost of one instruction of a block under the rule above.
uint64_t instruction_cost(const llvm::Instruction &instruction);
uint64_t inline_asm_instructions(llvm::StringRef text);
bool is_metering_runtime_name(llvm::StringRef name);
bool is_metering_runtime_call(const llvm::Instruction &instruction);
uint64_t block_cost(const llvm::BasicBlock &block);

} // namespace vorn::metering
