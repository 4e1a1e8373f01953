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

namespace {

constexpr int kThreads = 16;

// Runs in the forked child: every thread spins on metered calls until one
// of their commits ends the process.
void *load_fixture(int64_t budget) {
  void *library = dlopen(METERING_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  if (!library) _exit(2);
  auto *fuel = static_cast<int64_t *>(dlsym(library, "__fuel_remaining"));
  if (!fuel) _exit(3);
  *fuel = budget;
  return library;
}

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

struct Outcome {
  int status;
  std::string output;
};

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

// Runs `body` in a child; a child still running after 20 s is killed and
// reported with status -2.
Outcome run_child(void (*body)()) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {-1, "pipe failed"};
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    body();
  }
  close(pipe_ends[1]);
  Outcome outcome{-1, {}};
  char buffer[256];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{pipe_ends[0], POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0) continue;
    if (ready == 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      close(pipe_ends[0]);
      return {-2, outcome.output};
    }
    const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    if (got == 0) break;
    if (got > 0) outcome.output.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_ends[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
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
