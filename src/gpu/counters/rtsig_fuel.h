#pragma once
// The GPU layer's own counters: fuel charged by BLAS calls, the signature those
// calls mix, and the bytes of host and device memory the layer holds. They are
// exported (C linkage, 8 bytes each) so the host reads them beside the
// plug-in's metering counters. Every operation is one relaxed atomic
// read-modify-write: no lock, no fence.
#include <atomic>
#include <cstdint>

extern "C" {
extern std::int64_t __korvex_fuel_used;
extern std::uint64_t __korvex_runtime_signature;
extern std::uint64_t __korvex_host_memory_used;
extern std::uint64_t __korvex_device_memory_used;
}

namespace vorn::gpu {

struct RTSigFuel {
  // Empties the fuel counter and returns what it held.
  static std::int64_t take_fuel_used();
  static void add_fuel_used(std::int64_t amount);
  static void mix_signature(std::uint64_t constant);

  static void add_host_memory_used(std::uint64_t bytes);
  static void remove_host_memory_used(std::uint64_t bytes);
  static void add_device_memory_used(std::uint64_t bytes);
  static void remove_device_memory_used(std::uint64_t bytes);

  static std::int64_t fuel_used();
  static std::uint64_t runtime_signature();
  static std::uint64_t host_memory_used();
  static std::uint64_t device_memory_used();
};

}  // namespace vorn::gpu
