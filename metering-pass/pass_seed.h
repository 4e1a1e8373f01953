// The build seed of a metering pass's block constants, as its options and
// pipeline names give it: "NAME" (the option's seed) or "NAME<seed=N>".
#pragma once

#include <cstdint>
#include <optional>

#include "llvm/ADT/StringRef.h"

namespace vorn::metering {

// A 64-bit integer, decimal or 0x hex; anything else is a fatal error of the compiler.
uint64_t parse_seed(llvm::StringRef pass, llvm::StringRef text);

// The seed that `element` of a pipeline gives the pass `name`, or none when
// it names another pass (or is malformed).
std::optional<uint64_t> seed_of_pipeline_element(llvm::StringRef element, llvm::StringRef name,
                                                 llvm::StringRef option_seed);

} // namespace vorn::metering
