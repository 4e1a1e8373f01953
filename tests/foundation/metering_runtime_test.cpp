// The metering runtime on its own (linked statically, unmetered): commit,
// fuel check and the memory accounting.
#include "metering/metering_runtime.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "child_process.h"

namespace {

struct CounterSnapshot {
  int64_t fuel = __fuel_remaining;
  uint64_t signature = __runtime_signature;
  int64_t current = __curr_memory_usage;
  uint64_t total = __total_memory_usage;
  int64_t peak = __max_memory_usage;
};

class MeteringRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    __fuel_remaining = 10000;
    __curr_memory_usage = 0;
    __total_memory_usage = 0;
    __max_memory_usage = 0;
    __thread_local_fuel_used = 0;
    __thread_local_runtime_signature = 0;
  }
};

TEST_F(MeteringRuntime, CommitMovesAccumulatorsIntoCounters) {
  const uint64_t signature_before = __runtime_signature;
  __thread_local_fuel_used = 40;
  __thread_local_runtime_signature = 0xf0f0;
  __commit_tls();
  EXPECT_EQ(__fuel_remaining, 10000 - 40);
  EXPECT_EQ(__runtime_signature, signature_before ^ 0xf0f0);
  EXPECT_EQ(__thread_local_fuel_used, 0);
  EXPECT_EQ(__thread_local_runtime_signature, 0u);
}

TEST_F(MeteringRuntime, CommitWithZeroAccumulatorsChangesNothing) {
  CounterSnapshot before;
  __commit_tls();
  CounterSnapshot after;
  EXPECT_EQ(after.fuel, before.fuel);
  EXPECT_EQ(after.signature, before.signature);
}

TEST_F(MeteringRuntime, NegativeFuelIsNeitherDrawnNorCleared) {
  __thread_local_fuel_used = -5;
  __thread_local_runtime_signature = 3;
  const uint64_t signature_before = __runtime_signature;
  __commit_tls();
  EXPECT_EQ(__fuel_remaining, 10000);
  EXPECT_EQ(__thread_local_fuel_used, -5);
  // The signature half of the commit still happens.
  EXPECT_EQ(__runtime_signature, signature_before ^ 3);
  EXPECT_EQ(__thread_local_runtime_signature, 0u);
}

TEST_F(MeteringRuntime, BudgetReachingExactlyZeroIsNotExhausted) {
  auto child = vorn::testing::run_in_child([] {
    __thread_local_fuel_used = 6000;
    __commit_tls();
    __thread_local_fuel_used = 4000;
    __commit_tls();
    std::printf("remaining %ld\n", static_cast<long>(__fuel_remaining));
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "remaining 0\n");
}

TEST_F(MeteringRuntime, OverdrawPrintsSignatureWithoutPendingPartAndExits87) {
  __runtime_signature = 0x1234abcd5678ef90ull;
  auto child = vorn::testing::run_in_child([] {
    __thread_local_fuel_used = 10000;
    __commit_tls();
    __thread_local_fuel_used = 1;
    __thread_local_runtime_signature = 0xff;  // settled after the fuel: not printed
    __commit_tls();
    std::printf("still running\n");
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 87);
  EXPECT_EQ(child.out, "\nRuntime signature: " + std::to_string(0x1234abcd5678ef90ull) + "\n");
}

TEST_F(MeteringRuntime, SignatureLinePrintsFullUnsignedValue) {
  __runtime_signature = ~0ull;
  auto child = vorn::testing::run_in_child([] { __check_fuel(10001); });
  EXPECT_EQ(child.status, 87);
  EXPECT_EQ(child.out, "\nRuntime signature: 18446744073709551615\n");
}

// The end flushes what standard output buffered, then the line, and ends at
// once: no exit handler (and no static destructor) runs.
TEST_F(MeteringRuntime, ExhaustionFlushesOutputFirstAndRunsNoExitHandler) {
  __runtime_signature = 77;
  auto child = vorn::testing::run_in_child([] {
    std::atexit([] { std::printf("exit handler ran\n"); });
    std::printf("buffered before");  // a pipe: fully buffered, not yet written
    __check_fuel(10001);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 87);
  EXPECT_EQ(child.out, "buffered before\nRuntime signature: 77\n");
}

// The thread whose state /proc shows: the system call it is blocked in
// (-1 while it runs, or when it cannot be read).
long blocked_in_syscall(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  file >> number;
  return number;
}

// A commit that finds the budget already below zero did not exhaust it:
// another commit did and is ending the process. It prints nothing and goes
// no further. (The child ends itself once the thread waits.)
TEST_F(MeteringRuntime, AnOverdrawOfABudgetAlreadyBelowZeroWaitsWithoutPrinting) {
  auto child = vorn::testing::run_in_child([] {
    __fuel_remaining = -1;
    std::atomic<pid_t> committer{0};
    std::thread([&] {
      __thread_local_fuel_used = 4;
      __thread_local_runtime_signature = 0xabc;
      committer = static_cast<pid_t>(syscall(SYS_gettid));
      __commit_tls();
      std::printf("the commit returned\n");
      std::fflush(stdout);
    }).detach();
    while (committer == 0 || blocked_in_syscall(committer) != SYS_pause) usleep(1000);
    std::printf("waiting; budget %ld\n", static_cast<long>(__atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED)));
    std::fflush(stdout);
    _exit(0);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "waiting; budget -5\n");
}

TEST_F(MeteringRuntime, AllocationsRaiseThePeakSeenBeforeTheirIncrease) {
  __account_alloc(100);
  __account_alloc(50);
  __account_dealloc(50);
  EXPECT_EQ(__curr_memory_usage, 100);
  EXPECT_EQ(__total_memory_usage, 150u);
  EXPECT_EQ(__max_memory_usage, 100);
}

TEST_F(MeteringRuntime, ResizeCountsOnlyGrowthIntoTheTotal) {
  struct Case {
    uint64_t start, old_size, new_size;
    int64_t current;
    uint64_t total;
    int64_t peak;
  };
  const Case cases[] = {
      {64, 64, 16, 16, 64, 64},    // shrink: usage drops by 48, total unchanged, peak = usage before
      {64, 16, 64, 112, 112, 64},  // growth goes into the total
      {0, 10, 10, 0, 0, 0},        // same size: nothing moves
  };
  for (const Case &c : cases) {
    SetUp();
    if (c.start != 0) __account_alloc(c.start);
    __account_realloc(c.old_size, c.new_size);
    EXPECT_EQ(__curr_memory_usage, c.current) << c.old_size << "->" << c.new_size;
    EXPECT_EQ(__total_memory_usage, c.total) << c.old_size << "->" << c.new_size;
    EXPECT_EQ(__max_memory_usage, c.peak) << c.old_size << "->" << c.new_size;
  }
}

TEST_F(MeteringRuntime, ReleasingForeignMemoryMayGoNegativeAndLeavesPeak) {
  __account_dealloc(30);
  EXPECT_EQ(__curr_memory_usage, -30);
  EXPECT_EQ(__max_memory_usage, 0);
  __account_alloc(10);
  EXPECT_EQ(__max_memory_usage, 0);  // the usage before (-30) is not higher
  EXPECT_EQ(__total_memory_usage, 10u);
}

}  // namespace
