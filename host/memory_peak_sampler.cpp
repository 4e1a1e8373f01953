/*
 * Tracks the highest device-memory usage by polling from a background thread that folds each
 * reading into an atomic maximum. Stopping joins that thread before the last reading, so the
 * returned peak is final.
 */
#include "host/memory_peak_sampler.h"

#include <chrono>

namespace vorn::host {

MemoryPeakSampler::MemoryPeakSampler(Shared<gpu::CudaContext> context) : context_(std::move(context)) {
  sample();
  thread_ = std::thread([this] {
    while (!stopping_.load(std::memory_order_acquire)) {
      sample();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
}

MemoryPeakSampler::~MemoryPeakSampler() { stop(); }

std::uint64_t MemoryPeakSampler::stop() {
  // A second call, such as the destructor's, finds nothing to join.
  if (thread_.joinable()) {
    stopping_.store(true, std::memory_order_release);
    thread_.join();
    sample();
  }
  return peak_.load();
}

void MemoryPeakSampler::sample() {
  const std::uint64_t usage = context_->get_device_memory_usage();
  std::uint64_t seen = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the comparison is repeated against the current peak.
  while (usage > seen && !peak_.compare_exchange_weak(seen, usage, std::memory_order_relaxed)) {
  }
}

}  // namespace vorn::host
