#pragma once
// CudaContext: one device's primary context with the layer's bookkeeping.
// Always held through Shared<CudaContext>. Fields are in the shared memory
// order: host and plug-in both compile this layout.
// (Skeleton: the operations are built with the GPU layer's core.)
#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "common/shared_handle.h"
#include "gpu/driver/sys/driver_types.h"

namespace vorn::gpu {

// A byte count behind a reader-writer lock, with the poisoned mark set when a
// writer fails during its update.
struct GuardedCount {
  mutable std::shared_mutex lock;
  std::uint64_t value = 0;
  bool poisoned = false;
};

class CudaContext {
 public:
  ~CudaContext();

  CUcontext handle = nullptr;
  std::uint64_t ordinal = 0;
  std::atomic<std::uint64_t> stream_count{0};
  std::atomic<std::uint64_t> memory_limit{0};
  GuardedCount device_usage;
  GuardedCount host_usage;
  CUdevice device = 0;
  std::atomic<std::uint32_t> error_slot{0};
  std::atomic<bool> event_tracking{true};
  std::atomic<bool> memory_tracking{false};
  bool memory_pools = false;
};

}  // namespace vorn::gpu
