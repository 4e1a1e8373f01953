// The names that metered kernels, their commit, the software GPU and the
// host share, in one place (no LLVM here, so every side can include it).
#pragma once

namespace vorn::kernel_metering {

// The module's device-side totals: the fuel its kernels charged, and the XOR
// of the block constants they entered. The finalize step adds the GPU layer's
// fuel to the same total.
inline constexpr const char* kFuelTotal = "device_fuel_total";
inline constexpr const char* kSignatureTotal = "device_fuel_signature";
// The most fuel the module's GPU work may use (no limit: all ones). A thread
// that commits past it stops.
inline constexpr const char* kFuelBudget = "device_fuel_budget";
// Called once by every thread of a metered kernel, at its exit, with the
// thread's fuel and signature; each target defines how the totals are reached.
inline constexpr const char* kCommit = "__vorn_kernel_fuel_commit";
// The kernel of the metering protocol itself: never charged.
inline constexpr const char* kFinalizeKernel = "finalize_kernel";

}  // namespace vorn::kernel_metering
