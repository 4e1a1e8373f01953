#pragma once
// Adjustable properties of the software device. Each starts from an
// environment variable (read once) and can be changed by the test controls:
//   SOFTGPU_TOTAL_MEMORY  device memory in bytes (suffixes K, M, G accepted)
//   SOFTGPU_MEMORY_POOLS  0 makes the device report no memory-pool support
//   SOFTGPU_THREADS       CPU threads that run a grid's blocks (default: one per CPU of the affinity mask)
//   SOFTGPU_FIBERS        1 runs every kernel with block barriers on fibers, a stack per thread,
//                         also those the kernel lowering turned into loops between barriers (0, the default)
// A value that does not parse, or overflows, is refused.
#include <atomic>
#include <cstdint>
#include <string>

namespace softgpu {

struct Settings {
  static Settings& instance();

  std::atomic<uint64_t> total_memory;
  std::atomic<bool> memory_pools;
  std::atomic<unsigned> threads;
  std::atomic<bool> fibers_only;
  // The first variable whose value was refused (reported on standard error);
  // empty when all were read. cuInit fails while it is set.
  std::string refusal;

  // The machine's cores: the device's multiprocessors, the same in every
  // process whatever CPUs it may use.
  static unsigned core_count();
  // The CPUs the process may run on (its affinity mask): the default size of
  // the pool that runs a grid's blocks.
  static unsigned usable_cpu_count();

 private:
  Settings();
};

}  // namespace softgpu
