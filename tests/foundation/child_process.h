#pragma once
// Runs a function in a forked child and collects its standard output and its
// exit status: for paths that end the process (fuel exhaustion).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace vorn::testing {

struct ChildOutcome {
  bool exited = false;  // ended through exit, not a signal
  int status = -1;      // exit status when exited
  std::string out;      // everything written to standard output
};

// `body` runs in the child; returning from it ends the child with status 0.
inline ChildOutcome run_in_child(const std::function<void()>& body) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) std::abort();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[1]);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  close(pipe_ends[1]);
  ChildOutcome outcome;
  char buffer[256];
  ssize_t got;
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) outcome.out.append(buffer, static_cast<size_t>(got));
  close(pipe_ends[0]);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  outcome.exited = WIFEXITED(wait_status);
  outcome.status = outcome.exited ? WEXITSTATUS(wait_status) : -1;
  return outcome;
}

}  // namespace vorn::testing
