#pragma once
// An in-order queue of device work with a worker thread of its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "gpu/driver/sys/driver_types.h"
#include "spin_wait.h"

namespace softgpu {

struct Graph;

// How far a stream has got; outlives the stream so that waits and events
// that refer to a destroyed stream still resolve.
struct StreamProgress {
  std::atomic<uint64_t> completed{0};
  void wait_for(uint64_t sequence) const {
    if (spin_until([&] { return reached(sequence); }, waiter_spin)) return;
    uint64_t seen = completed.load(std::memory_order_acquire);
    while (seen < sequence) {
      completed.wait(seen, std::memory_order_acquire);
      seen = completed.load(std::memory_order_acquire);
    }
  }
  bool reached(uint64_t sequence) const { return completed.load(std::memory_order_acquire) >= sequence; }
};

// A position in a stream: reached once every operation before it has run.
struct StreamPoint {
  std::shared_ptr<StreamProgress> progress;
  uint64_t sequence = 0;
  bool reached() const { return !progress || progress->reached(sequence); }
  void wait() const {
    if (progress) progress->wait_for(sequence);
  }
};

using Operation = std::function<void()>;

class Stream {
 public:
  Stream(unsigned flags, bool legacy);
  ~Stream();  // runs what is queued, then stops the worker
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The stream whose worker is running the calling thread's current operation.
  static Stream*& running();

  unsigned flags() const { return flags_; }
  bool is_legacy() const { return legacy_; }
  // Blocking streams order themselves against the legacy default stream.
  bool is_blocking() const { return !legacy_ && (flags_ & CU_STREAM_NON_BLOCKING) == 0; }

  // Queues one operation; returns the point just after it.
  StreamPoint push(Operation op);
  // The point after everything queued so far.
  StreamPoint tail() const;
  bool idle() const { return tail().reached(); }
  void synchronize() const { tail().wait(); }

  // Stream capture: while a graph is set, work goes into it instead of the queue.
  std::mutex capture_mutex;
  std::shared_ptr<Graph> capture;
  bool capture_invalidated = false;

 private:
  void run_worker();

  const unsigned flags_;
  const bool legacy_;
  std::shared_ptr<StreamProgress> progress_ = std::make_shared<StreamProgress>();
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<uint64_t, Operation>> queue_;
  uint64_t pushed_ = 0;
  std::atomic<uint64_t> pushed_seen_{0};  // pushed_, readable while the worker spins unlocked
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace softgpu
