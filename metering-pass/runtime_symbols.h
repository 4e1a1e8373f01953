// Names of the metering runtime that instrumented code refers to. They match
// the declarations in src/metering/metering_runtime.h, which defines them.
#pragma once

namespace vorn::metering::symbols {

inline constexpr const char *kFuelAccumulator = "__thread_local_fuel_used";
inline constexpr const char *kSignatureAccumulator = "__thread_local_runtime_signature";
inline constexpr const char *kCommit = "__commit_tls";
inline constexpr const char *kAccountAlloc = "__account_alloc";
inline constexpr const char *kAccountDealloc = "__account_dealloc";
inline constexpr const char *kAccountRealloc = "__account_realloc";
inline constexpr const char *kCheckFuel = "__check_fuel";

} // namespace vorn::metering::symbols
