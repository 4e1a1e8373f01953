#include "context.h"

#include <vector>

#include "graph.h"

namespace softgpu {

Context& Context::primary() {
  static Context* context = new Context;  // never destroyed: its streams' workers live to the end
  return *context;
}

Context* Context::from_handle(CUcontext handle) {
  Context& primary_context = primary();
  return handle == primary_context.handle() ? &primary_context : nullptr;
}

bool& per_thread_default_stream_call() {
  __attribute__((tls_model("initial-exec"))) thread_local bool per_thread = false;
  return per_thread;
}

Stream& Context::make_legacy_stream() {
  std::lock_guard lock(mutex_);
  if (!legacy_owner_) {
    legacy_owner_ = std::make_unique<Stream>(0u, true);
    legacy_.store(legacy_owner_.get(), std::memory_order_release);
  }
  return *legacy_owner_;
}

namespace {
// A thread's per-thread default stream, retired when the thread ends.
struct PerThreadStream {
  Context* context = nullptr;
  Stream* stream = nullptr;
  ~PerThreadStream() {
    if (stream) context->destroy_stream(stream);
  }
};
}  // namespace

Stream& Context::per_thread_stream() {
  thread_local PerThreadStream mine;
  if (!mine.stream) {
    mine.context = this;
    mine.stream = create_stream(0);  // blocking: it orders itself against the legacy stream
  }
  return *mine.stream;
}

Stream* Context::create_stream(unsigned stream_flags) {
  auto stream = std::make_unique<Stream>(stream_flags, false);
  Stream* raw = stream.get();
  std::lock_guard lock(mutex_);
  if (raw->is_blocking()) blocking_streams_.fetch_add(1, std::memory_order_acq_rel);
  streams_.emplace(raw, std::move(stream));
  return raw;
}

bool Context::destroy_stream(Stream* stream) {
  {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return false;
    // As with the driver, the call returns at once and the queued work still
    // runs: the stream retires, and goes once it is idle.
    retiring_.push_back(std::move(it->second));
    streams_.erase(it);
    stream_generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  reap_retired();
  return true;
}

void Context::reap_retired() {
  std::vector<std::unique_ptr<Stream>> idle;
  {
    std::lock_guard lock(mutex_);
    for (auto it = retiring_.begin(); it != retiring_.end();) {
      if ((*it)->idle()) {
        if ((*it)->is_blocking()) blocking_streams_.fetch_sub(1, std::memory_order_acq_rel);
        idle.push_back(std::move(*it));
        it = retiring_.erase(it);
      } else {
        ++it;
      }
    }
  }
  idle.clear();  // joins their workers, outside the lock
}

Stream* Context::resolve_stream(CUstream handle, CUresult& status) {
  constexpr uintptr_t kLegacyHandle = 1, kPerThreadHandle = 2;
  const auto value = reinterpret_cast<uintptr_t>(handle);
  status = CUDA_SUCCESS;
  if (value == kPerThreadHandle || (value == 0 && per_thread_default_stream_call())) return &per_thread_stream();
  if (value == 0 || value == kLegacyHandle) return &legacy_stream();
  // The handle this thread resolved last, valid while no stream was destroyed
  // since: a launch loop on one stream takes no lock.
  struct LastResolved {
    CUstream handle = nullptr;
    uint64_t generation = 0;
  };
  __attribute__((tls_model("initial-exec"))) thread_local LastResolved last;
  const uint64_t generation = stream_generation_.load(std::memory_order_acquire);
  if (last.handle == handle && last.generation == generation) return reinterpret_cast<Stream*>(handle);
  std::lock_guard lock(mutex_);
  auto it = streams_.find(reinterpret_cast<Stream*>(handle));
  if (it == streams_.end()) {
    status = CUDA_ERROR_INVALID_HANDLE;
    return nullptr;
  }
  last = LastResolved{handle, generation};
  return it->second.get();
}

void Context::order_after_legacy_dependencies(Stream& stream) {
  if (stream.is_legacy()) {
    if (blocking_streams_.load(std::memory_order_acquire) == 0) return;
    std::vector<StreamPoint> before;
    {
      std::lock_guard lock(mutex_);
      for (auto& [raw, owned] : streams_)
        if (raw->is_blocking() && !raw->idle()) before.push_back(raw->tail());
      for (auto& retired : retiring_)
        if (retired->is_blocking() && !retired->idle()) before.push_back(retired->tail());
    }
    for (auto& point : before) stream.push([point] { point.wait(); });
  } else if (stream.is_blocking()) {
    // No lock: the legacy stream, once made, lives as long as the context.
    Stream* legacy = legacy_.load(std::memory_order_acquire);
    if (legacy && !legacy->idle()) stream.push([point = legacy->tail()] { point.wait(); });
  }
}

bool Context::capture_into(Stream& stream, Operation op) {
  std::shared_ptr<Capture> capture = capture_of(stream);
  if (!capture) return false;
  std::lock_guard lock(capture->mutex);
  if (capture->ended) return false;
  // Captured stream work of any kind; its replay queues it in the same way.
  capture->add(&stream, NodeType::kernel, [this, op = std::move(op)](Stream& target) { enqueue(target, op); });
  return true;
}

std::shared_ptr<Capture> Context::locked_capture_of(Stream& stream) {
  std::lock_guard lock(stream.capture_mutex);
  return stream.capture;
}

void Context::invalidate_capture(Stream& stream) {
  if (std::shared_ptr<Capture> capture = capture_of(stream)) {
    std::lock_guard lock(capture->mutex);
    capture->invalidated = true;
  }
}

bool Context::any_capture_active() {
  std::lock_guard lock(mutex_);
  for (auto& [raw, owned] : streams_)
    if (raw->capturing.load(std::memory_order_acquire)) return true;
  return false;
}

void Context::wait_idle() {
  std::vector<StreamPoint> points;
  {
    std::lock_guard lock(mutex_);
    if (legacy_owner_) points.push_back(legacy_owner_->tail());
    for (auto& [raw, owned] : streams_) points.push_back(raw->tail());
    for (auto& retired : retiring_) points.push_back(retired->tail());
  }
  for (auto& point : points) point.wait();
  reap_retired();
}

CUresult Context::synchronize() {
  wait_idle();
  return sticky_error();
}

void Context::raise_async_error(CUresult status) {
  CUresult expected = CUDA_SUCCESS;  // the first error stays until the context is reset
  sticky_error_.compare_exchange_strong(expected, status, std::memory_order_acq_rel);
}

void Context::reset() {
  wait_idle();
  sticky_error_.store(CUDA_SUCCESS, std::memory_order_release);
  flags.store(0, std::memory_order_relaxed);
}

}  // namespace softgpu
