/*
 * Keeps four global words that the GPU layer updates and the host reads by symbol. Calls add to,
 * subtract from or XOR into one word, take_fuel_used drains the fuel, and the readers take a
 * snapshot. Relaxed ordering keeps each word exact but orders nothing between words, so two reads
 * in a row need not describe the same moment.
 */
#include "gpu/counters/rtsig_fuel.h"

// Plain 8-byte objects so the host can read them by symbol; all access from
// the layer goes through std::atomic_ref.
extern "C" {
__attribute__((visibility("default"))) std::int64_t __korvex_fuel_used = 0;
__attribute__((visibility("default"))) std::uint64_t __korvex_runtime_signature = 0;
__attribute__((visibility("default"))) std::uint64_t __korvex_host_memory_used = 0;
__attribute__((visibility("default"))) std::uint64_t __korvex_device_memory_used = 0;
}

static_assert(sizeof(__korvex_fuel_used) == 8 && sizeof(__korvex_runtime_signature) == 8);
// A lock-based atomic_ref would guard only the layer's own accesses, not a host that reads the
// bare words.
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

namespace vorn::gpu {
namespace {

template <class T>
std::atomic_ref<T> counter(T& object) {
  return std::atomic_ref<T>(object);
}

}  // namespace

// Reading and clearing are one step, so a charge added meanwhile lands in this result or in the
// next one and is not lost.
std::int64_t RTSigFuel::take_fuel_used() { return counter(__korvex_fuel_used).exchange(0, std::memory_order_relaxed); }

void RTSigFuel::add_fuel_used(std::int64_t amount) {
  // Wrapping addition: the counter is a plain 64-bit word shared with the host.
  counter(__korvex_fuel_used).fetch_add(amount, std::memory_order_relaxed);
}

// XOR makes the order of calls irrelevant, but mixing the same constant twice cancels it: (s ^ c)
// ^ c == s.
void RTSigFuel::mix_signature(std::uint64_t constant) {
  counter(__korvex_runtime_signature).fetch_xor(constant, std::memory_order_relaxed);
}

void RTSigFuel::add_host_memory_used(std::uint64_t bytes) {
  counter(__korvex_host_memory_used).fetch_add(bytes, std::memory_order_relaxed);
}
void RTSigFuel::remove_host_memory_used(std::uint64_t bytes) {
  // Pass exactly what was added earlier: the subtraction is unsigned, so removing 8 from 0 leaves
  // 2^64 - 8.
  counter(__korvex_host_memory_used).fetch_sub(bytes, std::memory_order_relaxed);
}
void RTSigFuel::add_device_memory_used(std::uint64_t bytes) {
  counter(__korvex_device_memory_used).fetch_add(bytes, std::memory_order_relaxed);
}
void RTSigFuel::remove_device_memory_used(std::uint64_t bytes) {
  counter(__korvex_device_memory_used).fetch_sub(bytes, std::memory_order_relaxed);
}

std::int64_t RTSigFuel::fuel_used() { return counter(__korvex_fuel_used).load(std::memory_order_relaxed); }
std::uint64_t RTSigFuel::runtime_signature() {
  return counter(__korvex_runtime_signature).load(std::memory_order_relaxed);
}
std::uint64_t RTSigFuel::host_memory_used() {
  return counter(__korvex_host_memory_used).load(std::memory_order_relaxed);
}
std::uint64_t RTSigFuel::device_memory_used() {
  return counter(__korvex_device_memory_used).load(std::memory_order_relaxed);
}

}  // namespace vorn::gpu
