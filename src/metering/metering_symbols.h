// The names of the metering runtime that instrumented code refers to, in one
// place for both sides: the metering pass emits references to them and the
// runtime (metering_runtime.h) defines them under these names, which its
// definitions check at compile time.
#pragma once

namespace vorn::metering::symbols {

inline constexpr const char* kFuelAccumulator = "__thread_local_fuel_used";
inline constexpr const char* kSignatureAccumulator = "__thread_local_runtime_signature";
inline constexpr const char* kCommit = "__commit_tls";
inline constexpr const char* kCheckFuel = "__check_fuel";
inline constexpr const char* kFuelExhausted = "__fuel_exhausted";
inline constexpr const char* kAccountAlloc = "__account_alloc";
inline constexpr const char* kAccountDealloc = "__account_dealloc";
inline constexpr const char* kAccountRealloc = "__account_realloc";
// The exported budget and signature under hidden second names: the same
// storage, which the commits inlined into metered code reach directly rather
// than through the global offset table.
inline constexpr const char* kFuelRemainingHere = "__fuel_remaining_here";
inline constexpr const char* kRuntimeSignatureHere = "__runtime_signature_here";

// The build seed of the block constants and of __runtime_signature's initial
// value when none is given: both passes' default, and the build's
// (VORN_SIGNATURE_SEED, which the top-level CMakeLists.txt reads from here).
inline constexpr const char* kDefaultSignatureSeed = "0x5a17c0de9e3779b9";

}  // namespace vorn::metering::symbols
