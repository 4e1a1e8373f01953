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

Context*& current_context() {
  // Static TLS: the driver is usually dlopen'ed, and this is read on every call.
  __attribute__((tls_model("initial-exec"))) thread_local Context* current = nullptr;
  return current;
}

Stream& Context::legacy_stream() {
  std::lock_guard lock(mutex_);
  if (!legacy_) legacy_ = std::make_unique<Stream>(0u, true);
  return *legacy_;
}

Stream* Context::create_stream(unsigned stream_flags) {
  auto stream = std::make_unique<Stream>(stream_flags, false);
  Stream* raw = stream.get();
  std::lock_guard lock(mutex_);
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
  auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || value == 1 || value == 2) {
    status = CUDA_SUCCESS;
    return &legacy_stream();
  }
  std::lock_guard lock(mutex_);
  auto it = streams_.find(reinterpret_cast<Stream*>(handle));
  if (it == streams_.end()) {
    status = CUDA_ERROR_INVALID_HANDLE;
    return nullptr;
  }
  status = CUDA_SUCCESS;
  return it->second.get();
}

StreamPoint Context::enqueue(Stream& stream, Operation op) {
  // The legacy stream waits for all blocking streams and they wait for it.
  std::vector<StreamPoint> before;
  {
    std::lock_guard lock(mutex_);
    if (stream.is_legacy()) {
      for (auto& [raw, owned] : streams_)
        if (raw->is_blocking() && !raw->idle()) before.push_back(raw->tail());
      for (auto& retired : retiring_)
        if (retired->is_blocking() && !retired->idle()) before.push_back(retired->tail());
    } else if (stream.is_blocking() && legacy_ && !legacy_->idle()) {
      before.push_back(legacy_->tail());
    }
  }
  for (auto& point : before) stream.push([point] { point.wait(); });
  return stream.push(std::move(op));
}

std::optional<StreamPoint> Context::submit(Stream& stream, Operation op) {
  {
    std::lock_guard lock(stream.capture_mutex);
    if (stream.capture) {
      stream.capture->nodes.push_back([this, op = std::move(op)](Stream& target) { enqueue(target, op); });
      return std::nullopt;
    }
  }
  return enqueue(stream, std::move(op));
}

bool Context::is_capturing(Stream& stream) {
  std::lock_guard lock(stream.capture_mutex);
  return stream.capture != nullptr;
}

void Context::invalidate_capture(Stream& stream) {
  std::lock_guard lock(stream.capture_mutex);
  if (stream.capture) stream.capture_invalidated = true;
}

bool Context::any_capture_active() {
  std::lock_guard lock(mutex_);
  for (auto& [raw, owned] : streams_) {
    std::lock_guard capture_lock(raw->capture_mutex);
    if (raw->capture) return true;
  }
  return false;
}

bool Context::invalidate_active_capture(const Graph* graph) {
  std::lock_guard lock(mutex_);
  for (auto& [raw, owned] : streams_) {
    std::lock_guard capture_lock(raw->capture_mutex);
    if (raw->capture && raw->capture.get() == graph) {
      raw->capture_invalidated = true;
      return true;
    }
  }
  return false;
}

void Context::wait_idle() {
  std::vector<StreamPoint> points;
  {
    std::lock_guard lock(mutex_);
    if (legacy_) points.push_back(legacy_->tail());
    for (auto& [raw, owned] : streams_) points.push_back(raw->tail());
    for (auto& retired : retiring_) points.push_back(retired->tail());
  }
  for (auto& point : points) point.wait();
  reap_retired();
}

CUresult Context::synchronize() {
  wait_idle();
  return take_async_error();
}

void Context::raise_async_error(CUresult status) {
  CUresult expected = CUDA_SUCCESS;  // the first error wins until it is reported
  async_error_.compare_exchange_strong(expected, status, std::memory_order_acq_rel);
}

}  // namespace softgpu
