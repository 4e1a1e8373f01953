#pragma once
// The device-memory peak of a context while a plug-in runs. The layer keeps
// only the current usage, so a thread samples it (every 100 microseconds)
// until stopped; the peak is the largest sample, the first and last
// included. A buffer that lives shorter than one interval can be missed.
#include <atomic>
#include <cstdint>
#include <thread>

#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_context.h"

namespace vorn::host {

class MemoryPeakSampler {
 public:
  explicit MemoryPeakSampler(Shared<gpu::CudaContext> context);
  ~MemoryPeakSampler();
  MemoryPeakSampler(const MemoryPeakSampler&) = delete;
  MemoryPeakSampler& operator=(const MemoryPeakSampler&) = delete;

  // Stops sampling and returns the peak in bytes.
  std::uint64_t stop();

 private:
  void sample();

  Shared<gpu::CudaContext> context_;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorn::host
