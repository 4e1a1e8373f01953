// The 64-bit value a block XORs into the signature accumulator.
#pragma once

#include <cstdint>

#include "llvm/ADT/StringRef.h"

namespace vorn::metering {

// Derived only from the build seed, the function's name and the block's
// position in the function, so two builds of the same source agree. Never 0.
uint64_t block_constant(uint64_t seed, llvm::StringRef function_name, unsigned block_index);

} // namespace vorn::metering
