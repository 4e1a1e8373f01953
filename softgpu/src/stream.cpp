#include "stream.h"

namespace softgpu {

Stream::Stream(unsigned flags, bool legacy) : flags_(flags), legacy_(legacy) {
  worker_ = std::thread([this] { run_worker(); });
}

Stream::~Stream() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

StreamPoint Stream::push(Operation op) {
  uint64_t sequence;
  {
    std::lock_guard lock(mutex_);
    sequence = ++pushed_;
    queue_.emplace_back(sequence, std::move(op));
    pushed_seen_.store(sequence, std::memory_order_release);
  }
  wake_.notify_one();
  return StreamPoint{progress_, sequence};
}

StreamPoint Stream::tail() const {
  std::lock_guard lock(mutex_);
  return StreamPoint{progress_, pushed_};
}

Stream*& Stream::running() {
  // Static TLS: the driver is usually dlopen'ed, and this is read on every call.
  __attribute__((tls_model("initial-exec"))) thread_local Stream* stream = nullptr;
  return stream;
}

void Stream::run_worker() {
  running() = this;
  std::unique_lock lock(mutex_);
  uint64_t taken = 0;
  for (;;) {
    if (queue_.empty() && !stopping_) {
      lock.unlock();
      spin_until([&] { return pushed_seen_.load(std::memory_order_acquire) != taken; }, worker_spin);
      lock.lock();
    }
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued has run
    auto [sequence, op] = std::move(queue_.front());
    queue_.pop_front();
    taken = sequence;
    lock.unlock();
    op();
    op = nullptr;  // release what the operation held before reporting completion
    progress_->completed.store(sequence, std::memory_order_release);
    progress_->completed.notify_all();
    lock.lock();
  }
}

}  // namespace softgpu
