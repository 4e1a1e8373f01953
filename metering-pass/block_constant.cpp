#include "block_constant.h"

namespace vorn::metering {
namespace {

// The splitmix64 finaliser: every input bit reaches every output bit.
uint64_t mix64(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t fnv1a(llvm::StringRef text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text.bytes()) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

} // namespace

uint64_t block_constant(uint64_t seed, llvm::StringRef function_name, unsigned block_index) {
  uint64_t value = mix64(seed ^ mix64(fnv1a(function_name) ^ mix64(block_index)));
  // A zero constant would leave no trace in the signature.
  return value != 0 ? value : mix64(seed + 1);
}

} // namespace vorn::metering
