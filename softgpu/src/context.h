#pragma once
// The device's primary context: retain count, flags, the legacy default
// stream, the per-thread default streams and the created streams, the
// submission of work to streams, and the context's sticky error.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cuda_abi/driver_types.h"
#include "graph.h"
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

  Stream& legacy_stream() {
    if (Stream* legacy = legacy_.load(std::memory_order_acquire)) return *legacy;
    return make_legacy_stream();
  }
  // The calling thread's per-thread default stream, made on first use and
  // retired when the thread ends.
  Stream& per_thread_stream();
  Stream* create_stream(unsigned flags);
  bool destroy_stream(Stream* stream);
  // The null handle names the legacy default stream (the per-thread one in a
  // per-thread-default-stream entry point), CU_STREAM_LEGACY the legacy one,
  // CU_STREAM_PER_THREAD the calling thread's; anything else must be a live
  // created stream.
  Stream* resolve_stream(CUstream handle, CUresult& status);

  // Queues work on `stream` with the legacy stream's implicit ordering, or
  // adds it to the stream's capture. Returns its sequence number on the
  // stream when queued (the point after it).
  template <typename F>
  std::optional<uint64_t> submit(Stream& stream, F&& op) {
    if (stream.capturing.load(std::memory_order_acquire) && capture_into(stream, Operation(std::forward<F>(op))))
      return std::nullopt;
    return enqueue(stream, std::forward<F>(op));
  }
  // Queues work directly (graph replay, capture-aware callers).
  template <typename F>
  uint64_t enqueue(Stream& stream, F&& op) {
    order_after_legacy_dependencies(stream);
    return stream.push(std::forward<F>(op));
  }
  bool is_capturing(Stream& stream) {
    return stream.capturing.load(std::memory_order_acquire) && capture_of(stream) != nullptr;
  }
  // The stream's capture, or null; no lock when the stream is not capturing.
  std::shared_ptr<Capture> capture_of(Stream& stream) {
    return stream.capturing.load(std::memory_order_acquire) ? locked_capture_of(stream) : nullptr;
  }
  void invalidate_capture(Stream& stream);
  bool any_capture_active();

  // Waits for all work queued so far, leaving any error for a later report.
  void wait_idle();
  // Waits for all work of the context; returns its sticky error.
  CUresult synchronize();

  // A failure of work that already ran (a kernel that faulted or could not
  // run). As with the driver, it is sticky: the context is unusable, every
  // call that needs it answers this error, queued host functions and kernels
  // no longer run, until the context is reset (cuDevicePrimaryCtxReset, or its
  // last release).
  void raise_async_error(CUresult status);
  CUresult sticky_error() const { return sticky_error_.load(std::memory_order_acquire); }
  bool faulted() const { return sticky_error() != CUDA_SUCCESS; }
  // Waits for the context's work and clears its sticky error and flags.
  void reset();

 private:
  Context() = default;
  Stream& make_legacy_stream();
  std::shared_ptr<Capture> locked_capture_of(Stream& stream);
  // Adds `op` to the stream's capture; false when the capture ended meanwhile.
  bool capture_into(Stream& stream, Operation op);
  // The legacy stream waits for all blocking streams and they wait for it.
  void order_after_legacy_dependencies(Stream& stream);

  std::mutex mutex_;
  std::atomic<CUresult> sticky_error_{CUDA_SUCCESS};
  std::atomic<Stream*> legacy_{nullptr};  // owned by legacy_owner_
  std::unique_ptr<Stream> legacy_owner_;
  std::unordered_map<Stream*, std::unique_ptr<Stream>> streams_;
  std::atomic<uint64_t> stream_generation_{0};     // counts destroyed streams
  std::vector<std::unique_ptr<Stream>> retiring_;  // destroyed, with work still queued
  // Blocking streams in streams_ and retiring_: while there are none, work on
  // the legacy stream orders itself against nothing and takes no lock.
  std::atomic<uint64_t> blocking_streams_{0};

  // Frees retired streams that have run all their work.
  void reap_retired();
};

// The calling thread's current context (null when none). Static TLS: the
// driver is usually dlopen'ed, and this is read on every call.
inline Context*& current_context() {
  __attribute__((tls_model("initial-exec"))) static thread_local Context* current = nullptr;
  return current;
}

// CU_LIMIT_STACK_SIZE: the bytes of stack a thread of a kernel has (at most
// kMaxStackLimit, the device's).
constexpr std::size_t kMaxStackLimit = 512 * 1024;
std::size_t stack_size_limit();

// True while an entry point of the per-thread-default-stream form runs, in
// which the null stream handle names the calling thread's default stream.
bool& per_thread_default_stream_call();

// For entry points that need a current, active context; a context with a
// sticky error answers it.
#define SOFTGPU_REQUIRE_CONTEXT()                                                                     \
  do {                                                                                                \
    ::softgpu::Context* softgpu_ctx = ::softgpu::current_context();                                   \
    if (!softgpu_ctx || !softgpu_ctx->active()) return CUDA_ERROR_INVALID_CONTEXT;                    \
    if (CUresult softgpu_sticky = softgpu_ctx->sticky_error(); softgpu_sticky) return softgpu_sticky; \
  } while (0)

}  // namespace softgpu
