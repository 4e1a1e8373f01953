// Runs a function in a forked child with its standard output in a pipe, for
// paths that end the process, and kills a child that has not ended in 20 s
// (a hang is then a failure, not a stuck test); loads the metered fixture
// library (METERING_FIXTURE) in it with a budget.
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

inline void *load_fixture(int64_t budget) {
  void *library = dlopen(METERING_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  if (!library) _exit(2);
  auto *fuel = static_cast<int64_t *>(dlsym(library, "__fuel_remaining"));
  if (!fuel) _exit(3);
  *fuel = budget;
  return library;
}

struct Outcome {
  int status;
  std::string output;
};

// Runs `body` in a child (a body that returns ends it with status 5); a child still running after 20 s is killed and
// reported with status -2.
inline Outcome run_child(const std::function<void()> &body) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {-1, "pipe failed"};
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    body();
    _exit(5);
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
