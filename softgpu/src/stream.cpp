#include "stream.h"

#include <sched.h>

#include "graph.h"

namespace softgpu {

namespace {
// The futex word inside a 64-bit counter: its low half.
std::atomic<uint32_t>& low_word(std::atomic<uint64_t>& counter) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the low half is the first word");
  return *reinterpret_cast<std::atomic<uint32_t>*>(&counter);
}
}  // namespace

Stream::Stream(unsigned flags, bool legacy)
    : flags_(flags), legacy_(legacy), slots_(std::make_unique<Slot[]>(kCapacity)) {
  for (uint64_t i = 0; i < kCapacity; ++i) slots_[i].turn.store(i == 0 ? kCapacity : i, std::memory_order_relaxed);
  worker_ = std::thread([this] { run_worker(); });
}

Stream::~Stream() {
  stopping_.store(true, std::memory_order_seq_cst);
  wake_worker();
  worker_.join();
}

Stream*& Stream::running() {
  // Static TLS: the driver is usually dlopen'ed, and this is read on every call.
  __attribute__((tls_model("initial-exec"))) thread_local Stream* stream = nullptr;
  return stream;
}

void Stream::wake_worker() {
  if (reserved_.fetch_and(~kWorkerSleeps, std::memory_order_seq_cst) & kWorkerSleeps)
    futex_wake_all(low_word(reserved_));
}

void Stream::run_worker() {
  running() = this;
  uint64_t taken = 0;
  const auto has_work = [&] { return (reserved_.load(std::memory_order_acquire) >> 1) != taken; };
  for (;;) {
    const uint64_t sequence = taken + 1;
    Slot& slot = slots_[sequence % kCapacity];
    // An idle worker watches the next slot's turn, which only the producer
    // that fills it writes; the counter producers add to stays theirs.
    const auto ready = [&] { return slot.turn.load(std::memory_order_acquire) == sequence + 1; };
    const auto ready_or_stop = [&] { return ready() || stopping_.load(std::memory_order_acquire); };
    if (!spin_until(ready_or_stop, kWorkerSpin)) {
      // Announce the sleep on the counter itself: a producer's add then sees it.
      uint64_t seen = reserved_.load(std::memory_order_acquire);
      if ((seen >> 1) == taken &&
          reserved_.compare_exchange_strong(seen, seen | kWorkerSleeps, std::memory_order_seq_cst)) {
        if (!stopping_.load(std::memory_order_seq_cst)) futex_wait(low_word(reserved_), uint32_t(seen | kWorkerSleeps));
        reserved_.fetch_and(~kWorkerSleeps, std::memory_order_relaxed);
      }
      continue;
    }
    if (!ready()) {
      if (!has_work()) return;  // stopping, and everything queued has run
      // Taken but not yet written: the producer is between its add and its store.
      for (unsigned spins = 0; !ready(); ++spins) {
        if (spins < 1024) cpu_relax();
        else sched_yield();
      }
    }
    slot.operation.run_and_clear();  // releases what the operation held before completion
    slot.turn.store(sequence + kCapacity, std::memory_order_release);  // free for the next lap
    taken = sequence;
    progress_->completed_up_to(sequence);
  }
}

}  // namespace softgpu
