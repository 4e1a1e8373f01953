#pragma once
// SyncOnDrop: a scope guard that records an event on a stream, or synchronizes
// a stream, when the scope ends. A failure there goes to the stream's context.
#include "gpu/driver/safe/core/cuda_event.h"
#include "gpu/driver/safe/core/cuda_stream.h"

namespace vorn::gpu {

class SyncOnDrop {
 public:
  // Record form: records `event` (when present) on `stream`.
  static SyncOnDrop record_event(const CudaEvent* event, CudaStream& stream) {
    return SyncOnDrop(event, &stream, false);
  }
  // Synchronize form: synchronizes `stream` (when present).
  static SyncOnDrop sync_stream(CudaStream* stream) { return SyncOnDrop(nullptr, stream, true); }

  SyncOnDrop(SyncOnDrop&& other) noexcept
      : event_(other.event_), stream_(std::exchange(other.stream_, nullptr)), synchronize_(other.synchronize_) {}
  SyncOnDrop(const SyncOnDrop&) = delete;
  SyncOnDrop& operator=(const SyncOnDrop&) = delete;
  SyncOnDrop& operator=(SyncOnDrop&&) = delete;
  ~SyncOnDrop();

 private:
  SyncOnDrop(const CudaEvent* event, CudaStream* stream, bool synchronize)
      : event_(event), stream_(stream), synchronize_(synchronize) {}
  const CudaEvent* event_;
  CudaStream* stream_;
  bool synchronize_;
};

}  // namespace vorn::gpu
