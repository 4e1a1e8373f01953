#pragma once
// The device's primary context: retain count, flags, the legacy default
// stream and the created streams, and the submission of work to streams.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gpu/driver/sys/driver_types.h"
#include "stream.h"

namespace softgpu {

class Context {
 public:
  static Context& primary();
  static Context* from_handle(CUcontext handle);
  CUcontext handle() { return reinterpret_cast<CUcontext>(this); }

  std::atomic<int> retains{0};
  std::atomic<unsigned> flags{0};
  bool active() const { return retains.load(std::memory_order_acquire) > 0; }

  Stream& legacy_stream();
  Stream* create_stream(unsigned flags);
  bool destroy_stream(Stream* stream);
  // The null handle (and the driver's legacy and per-thread handles) name the
  // legacy default stream; anything else must be a live created stream.
  Stream* resolve_stream(CUstream handle, CUresult& status);

  // Queues work on `stream` with the legacy stream's implicit ordering, or
  // adds it to the stream's capture. Returns the point after it when queued.
  std::optional<StreamPoint> submit(Stream& stream, Operation op);
  // Queues work directly (graph replay, capture-aware callers).
  StreamPoint enqueue(Stream& stream, Operation op);
  bool is_capturing(Stream& stream);
  void invalidate_capture(Stream& stream);
  bool any_capture_active();
  // Invalidates the capture that is recording into `graph`; false when none is.
  bool invalidate_active_capture(const Graph* graph);

  // Waits for all work queued so far, leaving any error for a later report.
  void wait_idle();
  // Waits for all work of the context; returns the pending error of work that ran.
  CUresult synchronize();

  // An error raised by work that already ran (a kernel that could not run).
  // As with the driver's errors of asynchronous work, it belongs to the whole
  // context: the next synchronizing call on any stream reports it, once.
  void raise_async_error(CUresult status);
  // A kernel's fault (an illegal address, a failed assert, a trap) stays: as
  // with the driver, every later synchronizing call answers it.
  CUresult take_async_error() {
    const CUresult error = async_error_.load(std::memory_order_acquire);
    if (error == CUDA_ERROR_ILLEGAL_ADDRESS || error == CUDA_ERROR_ASSERT || error == CUDA_ERROR_LAUNCH_FAILED) return error;
    return async_error_.exchange(CUDA_SUCCESS, std::memory_order_acq_rel);
  }

 private:
  Context() = default;
  std::mutex mutex_;
  std::atomic<CUresult> async_error_{CUDA_SUCCESS};
  std::unique_ptr<Stream> legacy_;
  std::unordered_map<Stream*, std::unique_ptr<Stream>> streams_;
  std::vector<std::unique_ptr<Stream>> retiring_;  // destroyed, with work still queued

  // Frees retired streams that have run all their work.
  void reap_retired();
};

// The calling thread's current context (null when none).
Context*& current_context();

// For entry points that need a current, active context.
#define SOFTGPU_REQUIRE_CONTEXT()                                        \
  do {                                                                   \
    ::softgpu::Context* softgpu_ctx = ::softgpu::current_context();      \
    if (!softgpu_ctx || !softgpu_ctx->active()) return CUDA_ERROR_INVALID_CONTEXT; \
  } while (0)

}  // namespace softgpu
