// Commit, fuel check and allocation accounting. Every change of a shared
// counter is one relaxed atomic read-modify-write: these run on every
// allocation path and every function return, so no lock and no allocation.
#include "metering/metering_runtime.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "common/exit_status.h"

// Each definition carries the name the metering pass refers to it by.
#define VORN_DEFINES_SYMBOL(name) static_assert(std::string_view(__func__) == vorn::metering::symbols::name)

namespace {

// Raises the peak to `seen` unless it is already at least as high.
void raise_peak(int64_t seen) {
  int64_t peak = __atomic_load_n(&__max_memory_usage, __ATOMIC_RELAXED);
  while (seen > peak &&
         !__atomic_compare_exchange_n(&__max_memory_usage, &peak, seen, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

// Writes all of `text` to standard output's descriptor, past interruptions
// and short writes, without the stream's lock.
void write_unlocked(const char *text, size_t length) {
  while (length > 0) {
    const ssize_t written = write(STDOUT_FILENO, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// Flushes what the process buffered for standard output, so that it comes
// out before the signature line. The stream's lock is only tried, for at
// most a second: a thread that holds it and never lets go must not keep the
// process from ending.
void flush_stdout_if_free() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (ftrylockfile(stdout) == 0) {
      fflush_unlocked(stdout);
      funlockfile(stdout);
      return;
    }
    const timespec millisecond{0, 1000000};
    nanosleep(&millisecond, nullptr);
  }
}

}  // namespace

extern "C" {

void __fuel_exhausted(int64_t before) {
  VORN_DEFINES_SYMBOL(kFuelExhausted);
  // Another commit took the budget below zero and is ending the process;
  // this one must neither print nor go on with work the budget no longer
  // covers.
  if (before < 0) {
    for (;;) pause();
  }
  // A relaxed load is the plain load of the counter on every target, and
  // tells the compiler that other threads may still mix into it.
  char line[64];
  const int length = std::snprintf(line, sizeof line, "\nRuntime signature: %lu\n",
                                   static_cast<unsigned long>(__atomic_load_n(&__runtime_signature, __ATOMIC_RELAXED)));
  flush_stdout_if_free();
  write_unlocked(line, static_cast<size_t>(length));
  // The immediate exit: no exit handler, static destructor or lock of the
  // plug-in runs, so none of them can hang the end (a thread that ran out of
  // fuel while holding a lock that a destructor takes would, with exit).
  _exit(vorn::kOutOfFuelStatus);
}

void __check_fuel(int64_t amount) {
  VORN_DEFINES_SYMBOL(kCheckFuel);
  // The commit whose subtraction takes the budget from 0 or more to below 0
  // ends the process; `amount` is at least 1, so that is 0 <= before < amount.
  const int64_t before = __atomic_fetch_sub(&__fuel_remaining, amount, __ATOMIC_RELAXED);
  if (before < amount) __fuel_exhausted(before);
}

void __commit_tls(void) {
  VORN_DEFINES_SYMBOL(kCommit);
  // The same steps in the same order as the commit the metering pass inlines:
  // both accumulators are read and emptied (fuel that is not positive stays),
  // then the fuel is drawn, then the signature mixed in. Fuel first: an
  // exhausting commit prints the signature without this thread's pending part.
  const int64_t fuel = __thread_local_fuel_used;
  const uint64_t signature = __thread_local_runtime_signature;
  __thread_local_runtime_signature = 0;
  if (fuel >= 1) {
    __thread_local_fuel_used = 0;
    __check_fuel(fuel);
  }
  if (signature != 0) __atomic_fetch_xor(&__runtime_signature, signature, __ATOMIC_RELAXED);
}

void __account_alloc(uint64_t size) {
  VORN_DEFINES_SYMBOL(kAccountAlloc);
  int64_t before = __atomic_fetch_add(&__curr_memory_usage, static_cast<int64_t>(size), __ATOMIC_RELAXED);
  __atomic_fetch_add(&__total_memory_usage, size, __ATOMIC_RELAXED);
  raise_peak(before);
}

void __account_dealloc(uint64_t size) {
  VORN_DEFINES_SYMBOL(kAccountDealloc);
  __atomic_fetch_sub(&__curr_memory_usage, static_cast<int64_t>(size), __ATOMIC_RELAXED);
}

void __account_realloc(uint64_t old_size, uint64_t new_size) {
  VORN_DEFINES_SYMBOL(kAccountRealloc);
  // Two's-complement difference: a shrink is a negative delta.
  int64_t delta = static_cast<int64_t>(new_size - old_size);
  uint64_t growth = delta > 0 ? static_cast<uint64_t>(delta) : 0;
  int64_t before = __atomic_fetch_add(&__curr_memory_usage, delta, __ATOMIC_RELAXED);
  __atomic_fetch_add(&__total_memory_usage, growth, __ATOMIC_RELAXED);
  raise_peak(before);
}

}  // extern "C"
