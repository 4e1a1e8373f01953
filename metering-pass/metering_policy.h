// The policy that plug-ins' metered code is built under: it refuses what
// would let the code do work the metering does not see or write its own
// figures. Metered code may not contain inline assembly (its cost is its
// text, once per statement, whatever it does), refer to the exported
// counters or the thread accumulators, or call the dynamic loader's
// dlopen, dlmopen or dlsym (code loaded that way is not metered). Each
// construct found is reported as an error naming it, the function and,
// where the compiler knows it, the source line.
#pragma once

namespace llvm {
class Module;
} // namespace llvm

namespace vorn::metering {

// Reports every refused construct of `module` as an error diagnostic; true
// when there was none.
bool check_metering_policy(const llvm::Module &module);

} // namespace vorn::metering
