#pragma once
// The plain host peers of the software GPU's benchmarks: `threads` host
// threads that each do their share once per iteration. The threads live
// across iterations, so an iteration times the work, not thread creation.
#include <benchmark/benchmark.h>

#include <barrier>
#include <functional>
#include <thread>
#include <vector>

namespace vorn::bench {

// Runs share(t) on threads t = 0 .. threads-1 (0 is the calling thread) once per iteration.
inline void run_host_team(benchmark::State& state, unsigned threads, const std::function<void(unsigned)>& share) {
  std::barrier start(threads), finish(threads);
  bool stopping = false;
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t)
    helpers.emplace_back([&, t] {
      for (;;) {
        start.arrive_and_wait();
        if (stopping) return;
        share(t);
        finish.arrive_and_wait();
      }
    });
  for (auto _ : state) {
    start.arrive_and_wait();
    share(0);
    finish.arrive_and_wait();
  }
  stopping = true;
  start.arrive_and_wait();
  for (auto& helper : helpers) helper.join();
}

}  // namespace vorn::bench
