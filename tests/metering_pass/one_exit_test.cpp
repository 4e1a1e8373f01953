// Many threads overdraw the budget at once: exactly one whole signature line
// is printed and the process ends with status 87. A thread that overdraws
// while holding a lock that a static destructor takes ends the process as
// promptly: the end runs no destructor.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "timed_child.h"

namespace {

constexpr int kThreads = 16;

// Runs in the forked child: every thread spins on metered calls until one
// of their commits ends the process.
[[noreturn]] void overdraw_from_many_threads() {
  void *library = load_fixture(200000);
  auto *spin = reinterpret_cast<uint64_t (*)(uint32_t)>(dlsym(library, "fixture_spin"));
  if (!spin) _exit(3);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (;;) spin(64);
    });
  for (std::thread &thread : threads) thread.join();
  _exit(4);
}

// The worker overdraws while holding the lock; the main thread meanwhile
// waits to join it, as a host's thread would.
[[noreturn]] void overdraw_holding_a_lock() {
  void *library = load_fixture(200000);
  auto *spin_holding_lock = reinterpret_cast<void (*)(uint32_t)>(dlsym(library, "fixture_spin_holding_lock"));
  if (!spin_holding_lock) _exit(3);
  std::thread worker([&] { spin_holding_lock(64); });
  worker.join();
  _exit(4);
}

TEST(MeteringOneExit, ConcurrentOverdrawsPrintOneWholeLine) {
  const std::regex one_line("\nRuntime signature: [0-9]+\n");
  for (int round = 0; round < 10; ++round) {
    const Outcome outcome = run_child(overdraw_from_many_threads);
    EXPECT_EQ(outcome.status, 87) << "round " << round;
    EXPECT_TRUE(std::regex_match(outcome.output, one_line)) << "round " << round << ": '" << outcome.output << "'";
  }
}

TEST(MeteringOneExit, AnOverdrawWhileHoldingALockThatAStaticDestructorTakesStillEnds) {
  const Outcome outcome = run_child(overdraw_holding_a_lock);
  EXPECT_EQ(outcome.status, 87);
  EXPECT_TRUE(std::regex_match(outcome.output, std::regex("\nRuntime signature: [0-9]+\n"))) << outcome.output;
}

}  // namespace
