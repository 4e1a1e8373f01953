#pragma once
// An in-order queue of device work with a worker thread of its own.
//
// The queue is a fixed ring of slots, each holding one operation in place:
// queueing allocates nothing unless an operation's state is larger than a
// slot. Callers serialise on a producer lock that the worker never takes;
// the worker spins briefly when idle, then sleeps on a futex that a producer
// wakes only when the worker said it sleeps.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "cuda_abi/driver_types.h"
#include "futex.h"
#include "spin_wait.h"

namespace softgpu {

struct Capture;

// How far a stream has got; outlives the stream so that waits and events
// that refer to a destroyed stream still resolve.
struct StreamProgress {
  std::atomic<uint64_t> completed{0};

  void wait_for(uint64_t sequence) {
    if (spin_until([&] { return reached(sequence); }, kWaiterSpin)) return;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
      const uint32_t seen = word_.load(std::memory_order_seq_cst);
      // Ask to be woken at `sequence`, not at every completion before it.
      uint64_t target = wake_target_.load(std::memory_order_relaxed);
      while (sequence < target && !wake_target_.compare_exchange_weak(target, sequence, std::memory_order_seq_cst)) {
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the fence in completed_up_to()
      if (reached(sequence)) break;
      futex_wait(word_, seen);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  bool reached(uint64_t sequence) const { return completed.load(std::memory_order_acquire) >= sequence; }

  // The worker's report: wakes the sleepers only when one of them waits for this point.
  void completed_up_to(uint64_t sequence) {
    completed.store(sequence, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_relaxed) == 0 || sequence < wake_target_.load(std::memory_order_relaxed))
      return;
    wake_target_.store(UINT64_MAX, std::memory_order_relaxed);  // those still waiting ask again
    word_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(word_);
  }

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<uint64_t> wake_target_{UINT64_MAX};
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

// Work whose state must be copied or kept (capture nodes, releases).
using Operation = std::function<void()>;

// One queued operation, stored in place: a callable of at most `kInlineBytes`
// lives in the slot, a larger one on the heap.
class OperationSlot {
 public:
  // With the runner, a slot fills four cache lines: room for a kernel launch
  // with its parameters (launch_api.cpp checks that it fits).
  static constexpr std::size_t kInlineBytes = 240;
  template <typename F>
  static constexpr bool fits_inline = sizeof(std::decay_t<F>) <= kInlineBytes &&
                                      alignof(std::decay_t<F>) <= alignof(std::max_align_t);

  template <typename F>
  void emplace(F&& f) {
    using Callable = std::decay_t<F>;
    if constexpr (fits_inline<Callable>) {
      new (storage_) Callable(std::forward<F>(f));
      run_ = [](void* storage) {
        auto* callable = std::launder(static_cast<Callable*>(storage));
        (*callable)();
        callable->~Callable();
      };
    } else {
      emplace([boxed = std::make_unique<Callable>(std::forward<F>(f))] { (*boxed)(); });
    }
  }
  // Runs the operation and destroys it, releasing what it held.
  void run_and_clear() {
    run_(storage_);
    run_ = nullptr;
  }

 private:
  // First, so that a small operation and its runner share one cache line.
  void (*run_)(void*) = nullptr;
  alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
};

class Stream {
 public:
  static constexpr uint64_t kCapacity = 256;  // slots; a producer finding its slot taken waits

  Stream(unsigned flags, bool legacy);
  ~Stream();  // runs what is queued, then stops the worker
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The stream whose worker is running the calling thread's current operation.
  // Static TLS: the driver is usually dlopen'ed, and this is read on every call.
  static Stream*& running() {
    __attribute__((tls_model("initial-exec"))) static thread_local Stream* stream = nullptr;
    return stream;
  }

  unsigned flags() const { return flags_; }
  // Unique among the streams of the process's life (cuStreamGetId).
  uint64_t id() const { return id_; }
  bool is_legacy() const { return legacy_; }
  // Blocking streams order themselves against the legacy default stream.
  bool is_blocking() const { return !legacy_ && (flags_ & CU_STREAM_NON_BLOCKING) == 0; }

  // Queues one operation; returns its sequence number (the point after it).
  // One atomic add takes the next slot and tells whether the worker sleeps.
  template <typename F>
  uint64_t push(F&& op) {
    const uint64_t before = reserved_.fetch_add(2, std::memory_order_acq_rel);
    const uint64_t sequence = (before >> 1) + 1;
    Slot& slot = slots_[sequence % kCapacity];
    if (slot.turn.load(std::memory_order_acquire) != sequence) progress_->wait_for(sequence - kCapacity);
    slot.operation.emplace(std::forward<F>(op));
    slot.turn.store(sequence + 1, std::memory_order_release);  // ready
    if (before & kWorkerSleeps) wake_worker();
    return sequence;
  }
  StreamPoint point(uint64_t sequence) const { return StreamPoint{progress_, sequence}; }
  // The point after everything queued so far.
  StreamPoint tail() const { return point(queued()); }
  StreamProgress* progress() const { return progress_.get(); }
  bool idle() const { return progress_->reached(queued()); }
  // Waits until the operation numbered `sequence` has run. A caller that
  // waits anyway runs the ready operations up to it itself whenever the
  // worker is not running one: no hand-over to a thread that must first be
  // scheduled, the cost that dominates a short blocking call on a busy machine.
  void wait_for(uint64_t sequence);
  void synchronize() { wait_for(queued()); }

  // Released small device blocks kept for this stream's next allocations:
  // its later work runs after all its earlier work on a block, so a block
  // released on it may be handed out again at once, as a device's memory
  // pool does within a stream. False / null when full / empty.
  bool keep_block(void* storage);
  void* take_block();

  // Stream capture: while a capture is set, work goes into its graph instead
  // of the queue. `capturing` mirrors `capture != nullptr` for the unlocked
  // check on the launch path.
  std::mutex capture_mutex;
  std::shared_ptr<Capture> capture;
  std::atomic<bool> capturing{false};
  void set_capture(std::shared_ptr<Capture> joined) {
    capture = std::move(joined);
    capturing.store(capture != nullptr, std::memory_order_release);
  }

 private:
  // A slot's turn says whose it is: equal to a sequence number, free for that
  // operation; one more, holding it ready to run.
  // The turn has a line of its own: the idle worker reads it while the
  // producer writes the operation.
  struct Slot {
    alignas(64) std::atomic<uint64_t> turn{0};
    alignas(64) OperationSlot operation;
  };
  static constexpr uint64_t kWorkerSleeps = 1;  // the low bit of reserved_

  uint64_t queued() const { return reserved_.load(std::memory_order_acquire) >> 1; }
  void wake_worker();
  void run_worker();
  // True when the operation after the last one run is ready to run.
  bool next_ready() const;
  // Runs the next operation when it is ready, numbered at most `limit`, and no
  // other thread is running one; true when it ran one.
  bool try_run_next(uint64_t limit);
  // The worker's wait while a caller holds `executing_`: a moment's spin, then
  // asleep until the caller lets go (it wakes the worker then).
  void wait_until_free();

  const unsigned flags_;
  const bool legacy_;
  const uint64_t id_ = next_id();
  static uint64_t next_id() {
    static std::atomic<uint64_t> ids{0};
    return ids.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  std::shared_ptr<StreamProgress> progress_ = std::make_shared<StreamProgress>();
  // Twice the operations queued, plus kWorkerSleeps while the worker sleeps
  // (its low 32 bits are the futex word); on a line of its own.
  alignas(64) std::atomic<uint64_t> reserved_{0};
  alignas(64) std::atomic<bool> stopping_{false};
  // Whoever holds `executing_` runs the next operation: the worker, or a
  // caller waiting for it. `taken_` is the last operation run. A futex word:
  // kFree, kHeld, or kHeldWorkerWaits when the worker sleeps until it is free.
  static constexpr uint32_t kFree = 0, kHeld = 1, kHeldWorkerWaits = 2;
  alignas(64) std::atomic<uint32_t> executing_{kFree};
  std::atomic<uint64_t> taken_{0};
  std::unique_ptr<Slot[]> slots_;
  std::thread worker_;

  static constexpr std::size_t kKeptBlocks = 32;
  std::mutex blocks_mutex_;
  std::array<void*, kKeptBlocks> blocks_{};  // the first block_count_ are kept
  std::size_t block_count_ = 0;
};

}  // namespace softgpu
