#include "stream.h"

#include <sched.h>

#include <utility>

#include "graph.h"
#include "memory_registry.h"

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
  for (std::size_t i = 0; i < block_count_; ++i) MemoryRegistry::instance().give_back_block(blocks_[i]);
}

bool Stream::keep_block(void* storage) {
  std::lock_guard lock(blocks_mutex_);
  if (block_count_ == kKeptBlocks) return false;
  blocks_[block_count_++] = storage;
  return true;
}

void* Stream::take_block() {
  std::lock_guard lock(blocks_mutex_);
  return block_count_ == 0 ? nullptr : blocks_[--block_count_];
}

void Stream::wake_worker() {
  if (reserved_.fetch_and(~kWorkerSleeps, std::memory_order_seq_cst) & kWorkerSleeps)
    futex_wake_all(low_word(reserved_));
}

bool Stream::next_ready() const {
  const uint64_t sequence = taken_.load(std::memory_order_acquire) + 1;
  return slots_[sequence % kCapacity].turn.load(std::memory_order_acquire) == sequence + 1;
}

bool Stream::try_run_next(uint64_t limit) {
  uint32_t free = kFree;
  if (executing_.load(std::memory_order_relaxed) != kFree ||
      !executing_.compare_exchange_strong(free, kHeld, std::memory_order_acquire))
    return false;
  const uint64_t sequence = taken_.load(std::memory_order_relaxed) + 1;
  Slot& slot = slots_[sequence % kCapacity];
  const bool run = sequence <= limit && slot.turn.load(std::memory_order_acquire) == sequence + 1;
  if (run) {
    // A host function refuses driver calls on whichever thread runs it.
    Stream*& running_stream = running();
    Stream* const outer = std::exchange(running_stream, this);
    slot.operation.run_and_clear();  // releases what the operation held before completion
    running_stream = outer;
    slot.turn.store(sequence + kCapacity, std::memory_order_release);  // free for the next lap
    taken_.store(sequence, std::memory_order_release);
  }
  // Reported while the turn is still held: reports then arrive in order
  // (a later operation's report must never be followed by an earlier one's).
  if (run) progress_->completed_up_to(sequence);
  if (executing_.exchange(kFree, std::memory_order_release) == kHeldWorkerWaits) futex_wake_all(executing_);
  return run;
}

void Stream::wait_until_free() {
  if (spin_until([&] { return executing_.load(std::memory_order_acquire) == kFree; }, kWaiterSpin)) return;
  uint32_t held = kHeld;
  if (executing_.compare_exchange_strong(held, kHeldWorkerWaits, std::memory_order_acq_rel) || held == kHeldWorkerWaits)
    futex_wait(executing_, kHeldWorkerWaits);
}

void Stream::wait_for(uint64_t sequence) {
  // Once the point is reached a destroyed stream may go: only the progress,
  // held here, is used after that.
  const std::shared_ptr<StreamProgress> progress = progress_;
  const auto done = [&] {
    while (!progress->reached(sequence) && try_run_next(sequence)) {
    }
    return progress->reached(sequence);
  };
  // While the worker runs an operation, wait for it a moment and go on after
  // it; past that, sleep until the worker reports the point.
  if (!spin_until(done, kWaiterSpin)) progress->wait_for(sequence);
}

void Stream::run_worker() {
  running() = this;
  const auto has_work = [&] {
    return (reserved_.load(std::memory_order_acquire) >> 1) != taken_.load(std::memory_order_acquire);
  };
  for (;;) {
    // An idle worker watches only the turn of the slot after the last
    // operation run, which changes once: filled by its producer, or run and
    // freed by a waiting caller. Lines that callers write at every operation
    // (the counter they add to, the turn to execute) stay theirs meanwhile.
    const uint64_t expected = taken_.load(std::memory_order_acquire) + 1;
    const std::atomic<uint64_t>& next_turn = slots_[expected % kCapacity].turn;
    const auto changed_or_stop = [&] {
      return next_turn.load(std::memory_order_acquire) != expected || stopping_.load(std::memory_order_acquire);
    };
    if (!changed_or_stop()) {
      if (!spin_until(changed_or_stop, kWorkerSpin)) {
        // Announce the sleep on the counter itself: a producer's add then sees it.
        uint64_t seen = reserved_.load(std::memory_order_acquire);
        if ((seen >> 1) == taken_.load(std::memory_order_acquire) &&
            reserved_.compare_exchange_strong(seen, seen | kWorkerSleeps, std::memory_order_seq_cst)) {
          if (!stopping_.load(std::memory_order_seq_cst))
            futex_wait(low_word(reserved_), uint32_t(seen | kWorkerSleeps));
          reserved_.fetch_and(~kWorkerSleeps, std::memory_order_relaxed);
        }
        continue;
      }
      // Work came to an idle stream. Its producer often waits for it next (a
      // blocking copy, a synchronisation) and then runs it on its own thread,
      // where its data already is: handing each operation over to this core
      // would cost more than a short kernel. Leave it to the callers as long
      // as they run it; take over once they stop.
      for (uint64_t seen = expected - 1;;) {
        hold_off(kCallerTurn);
        const uint64_t taken = taken_.load(std::memory_order_acquire);
        if (taken == seen || (reserved_.load(std::memory_order_acquire) >> 1) == taken ||
            stopping_.load(std::memory_order_acquire))
          break;
        seen = taken;
      }
    }
    if (!next_ready()) {
      // Stopping, and everything ran. (Not ready while not stopping: a waiting
      // caller ran it meanwhile, or the producer is still writing it.)
      if (stopping_.load(std::memory_order_acquire) && !has_work() &&
          executing_.load(std::memory_order_acquire) == kFree)
        return;
      // Taken but not yet written (the producer is between its add and its
      // store), or a waiting caller is running it.
      for (unsigned spins = 0; !next_ready() && has_work(); ++spins) {
        if (spins < 1024) cpu_relax();
        else sched_yield();
      }
      continue;
    }
    // Not run: a waiting caller holds the turn. Only the worker is bound to
    // run everything, so it waits for the turn itself, not for the caller's
    // point (the caller may stop short of the operation); a long kernel on
    // the caller's thread does not keep this thread busy meanwhile.
    if (!try_run_next(UINT64_MAX)) wait_until_free();
  }
}

}  // namespace softgpu
