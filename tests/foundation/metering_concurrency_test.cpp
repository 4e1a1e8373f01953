// Several threads committing and accounting at once lose no update.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metering/metering_runtime.h"

TEST(MeteringConcurrency, ParallelCommitsAndAccountingAddUp) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // Far more than the 3 * 8 * 2000 = 48000 units the threads use, so no commit runs out of fuel.
  __fuel_remaining = int64_t{1} << 40;
  __curr_memory_usage = 0;
  __total_memory_usage = 0;
  const int64_t fuel_before = __fuel_remaining;
  const uint64_t signature_before = __runtime_signature;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        // These two are per thread and need no locking; __commit_tls carries them into the shared
        // counters.
        __thread_local_fuel_used += 3;
        __thread_local_runtime_signature ^= uint64_t{1} << t;
        __commit_tls();
        __account_alloc(8);
        // Growing from 8 to 24 adds 16 to the total, so a round adds 8 + 16 = 24 bytes and the
        // release returns current usage to zero.
        __account_realloc(8, 24);
        __account_dealloc(24);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(__fuel_remaining, fuel_before - int64_t{3} * kThreads * kRounds);
  // Each bit was flipped an even number of times.
  EXPECT_EQ(__runtime_signature, signature_before);
  EXPECT_EQ(__curr_memory_usage, 0);
  EXPECT_EQ(__total_memory_usage, uint64_t{24} * kThreads * kRounds);
  // The peak depends on how the threads overlap, so only a lower bound is certain.
  EXPECT_GE(__max_memory_usage, 8);
}
