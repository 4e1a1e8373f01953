// The straightforward form of the instrumentation, kept as the reference
// that the optimised form is checked against: every block adds its cost and
// XORs its constant into the thread-local accumulators as it is entered, and
// every exit calls __commit_tls. Same costs, constants, exits and accounting
// as the optimised form.
#pragma once

#include <cstdint>

namespace llvm {
class Function;
} // namespace llvm

namespace vorn::metering {

struct Runtime;

void instrument_for_reference(llvm::Function &function, const Runtime &runtime, uint64_t seed);

} // namespace vorn::metering
