// Commit, fuel check and allocation accounting. Every change of a shared
// counter is one relaxed atomic read-modify-write: these run on every
// allocation path and every function return, so no lock and no allocation.
#include "metering/metering_runtime.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

extern "C" {

void __fuel_exhausted(void) {
  VORN_DEFINES_SYMBOL(kFuelExhausted);
  // Only the first overdraw prints and ends the process. Another thread that
  // overdraws meanwhile must neither print nor go on with work the budget no
  // longer covers, so it waits for the exit. The ending thread may overdraw
  // again from an exit handler (a metered destructor's return); its line is
  // out by then, so it ends at once.
  static int ending = 0;
  static thread_local bool ending_here = false;
  if (ending_here) std::_Exit(vorn::kOutOfFuelStatus);
  if (__atomic_exchange_n(&ending, 1, __ATOMIC_RELAXED) != 0) {
    for (;;) pause();
  }
  ending_here = true;
  // A relaxed load is the plain load of the counter on every target, and
  // tells the compiler that other threads may still mix into it.
  std::printf("\nRuntime signature: %lu\n",
              static_cast<unsigned long>(__atomic_load_n(&__runtime_signature, __ATOMIC_RELAXED)));
  std::fflush(stdout);
  std::exit(vorn::kOutOfFuelStatus);
}

void __check_fuel(int64_t amount) {
  VORN_DEFINES_SYMBOL(kCheckFuel);
  int64_t remaining = __atomic_sub_fetch(&__fuel_remaining, amount, __ATOMIC_RELAXED);
  if (remaining < 0) __fuel_exhausted();
}

void __commit_tls(void) {
  VORN_DEFINES_SYMBOL(kCommit);
  // Fuel first: an exhausting commit prints the signature without this
  // thread's pending part.
  int64_t fuel = __thread_local_fuel_used;
  if (fuel >= 1) {
    __check_fuel(fuel);
    __thread_local_fuel_used = 0;
  }
  uint64_t signature = __thread_local_runtime_signature;
  if (signature != 0) {
    __atomic_fetch_xor(&__runtime_signature, signature, __ATOMIC_RELAXED);
    __thread_local_runtime_signature = 0;
  }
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
