#pragma once
// The charge of a BLAS call: fuel into __korvex_fuel_used and the function's
// constant into __korvex_runtime_signature, whatever the call's outcome.
#include <cstdint>
#include <limits>
#include <string_view>

#include "gpu/cublas/cublas_table.h"

namespace vorn::gpu::cublas {

inline constexpr std::int64_t kBlasCallFuel = 5;

// The fuel of cublasSgemm_v2: 5·m·n·k. A negative dimension (an invalid
// call) costs the flat 5, so no call can hand fuel back; a product beyond the
// signed 64-bit range saturates instead of wrapping.
constexpr std::int64_t sgemm_fuel(std::int64_t m, std::int64_t n, std::int64_t k) {
  if (m < 0 || n < 0 || k < 0) return kBlasCallFuel;
  std::int64_t fuel = kBlasCallFuel;
  for (std::int64_t factor : {m, n, k}) {
    if (factor != 0 && fuel > std::numeric_limits<std::int64_t>::max() / factor)
      return std::numeric_limits<std::int64_t>::max();
    fuel *= factor;
  }
  return fuel;
}

// The per-function constant, fixed at build time from the function's name.
constexpr std::uint64_t blas_signature_constant(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  hash ^= 0x6b6f727665782d62ull;  // the layer's salt
  hash ^= hash >> 30;             // finaliser: spread every bit of the name
  hash *= 0xbf58476d1ce4e5b9ull;
  hash ^= hash >> 27;
  hash *= 0x94d049bb133111ebull;
  hash ^= hash >> 31;
  return hash;
}

// The constant of each bound function, by table index.
inline constexpr std::uint64_t kBlasConstants[] = {
#define VORN_BLAS_CONSTANT_(ret, name, params, args) blas_signature_constant(#name),
    VORN_CUBLAS_FUNCTIONS(VORN_BLAS_CONSTANT_)
#undef VORN_BLAS_CONSTANT_
};

constexpr bool all_distinct(const std::uint64_t* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (values[i] == values[j]) return false;
  return true;
}
static_assert(all_distinct(kBlasConstants, std::size(kBlasConstants)), "BLAS constants must be distinct");

// Adds the fuel and mixes the function's constant (two relaxed atomics).
void charge_blas_call(sys::entry::Index function, std::int64_t fuel);

}  // namespace vorn::gpu::cublas
