// Many threads overdraw the budget at once: exactly one whole signature line
// is printed and the process ends with status 87.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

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
[[noreturn]] void overdraw_from_many_threads() {
  // RTLD_NOW resolves the library's symbols here, before any thread starts. The exit codes 2, 3
  // and 4 differ from the expected 87, so a wrong status tells which step ended the child.
  void *library = dlopen(METERING_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  if (!library) _exit(2);
  auto *spin = reinterpret_cast<uint64_t (*)(uint32_t)>(dlsym(library, "fixture_spin"));
  auto *budget = static_cast<int64_t *>(dlsym(library, "__fuel_remaining"));
  if (!spin || !budget) _exit(3);
  *budget = 200000;
  // Holds each thread until all 16 have arrived, so that they draw on the budget together.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (;;) spin(64);
    });
  // The loops have no exit of their own, so this join blocks until a metered call ends the
  // process.
  for (std::thread &thread : threads) thread.join();
  _exit(4);
}

struct Outcome {
  int status;
  std::string output;
};

Outcome run_child() {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {-1, "pipe failed"};
  // Text still buffered at the fork would be copied into the child and could reach the pipe.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    overdraw_from_many_threads();
  }
  // read() returns 0 only once every write end is closed, the parent's copy included.
  close(pipe_ends[1]);
  Outcome outcome{-1, {}};
  char buffer[256];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) != 0;)
    if (got > 0) outcome.output.append(buffer, static_cast<size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  // A failed fork or a death by signal leaves the status at -1.
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}

TEST(MeteringOneExit, ConcurrentOverdrawsPrintOneWholeLine) {
  const std::regex one_line("\nRuntime signature: [0-9]+\n");
  for (int round = 0; round < 10; ++round) {
    const Outcome outcome = run_child();
    EXPECT_EQ(outcome.status, 87) << "round " << round;
    // regex_match must cover the whole output, so a second or torn line fails.
    EXPECT_TRUE(std::regex_match(outcome.output, one_line)) << "round " << round << ": '" << outcome.output << "'";
  }
}

}  // namespace
