// A full `vorn-host run` of 1000 queries on the software GPU, phase by phase.
// Each iteration runs the built host as a child process with --json; the
// iteration's time is the host's whole run, and every phase of the report is
// a counter (seconds, averaged over the iterations).
//
//   build/release/bench/host_run/host_run_bench
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// status stays -1 if the child could not be started; otherwise it is the wait status from
// pclose(), which is 0 only for a normal exit with code 0.
struct HostOutput {
  int status = -1;
  std::string out;
};

// Captures standard output alone, so the host's error messages still reach the terminal and do not
// mix with the JSON.
HostOutput run_host(const std::string& command) {
  HostOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 1 << 16> buffer;
  // Reads to the end of the output before pclose(): a child with more to write than the pipe holds
  // would otherwise not be able to finish.
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    result.out.append(buffer.data(), got);
  result.status = ::pclose(pipe);
  return result;
}

void full_run(benchmark::State& state, const std::string& plugin, const std::string& options) {
  if (plugin.empty()) {
    state.SkipWithError("the example plug-in is not part of this build");
    return;
  }
  const std::string command = std::string(HOST_RUN_BENCH_HOST) + " run " + plugin +
                              " --queries 1000 --seed bench --fuel 1000000000000 --json " + options;
  std::map<std::string, double> phase_totals;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const HostOutput output = run_host(command);
    // The clock stops before the report is parsed, so the iteration's time holds the child's
    // start, run and exit but not the JSON work.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (output.status != 0) {
      state.SkipWithError("vorn-host failed");
      return;
    }
    const nlohmann::json report = nlohmann::json::parse(output.out);
    for (const auto& [phase, phase_seconds] : report["phases"].items())
      phase_totals[phase] += phase_seconds.get<double>();
    state.SetIterationTime(seconds);
  }
  // The totals are divided by the iteration count: 10 s summed over 5 iterations is shown as 2 s.
  for (const auto& [phase, total] : phase_totals)
    state.counters[phase] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}

void BM_RunRetiredPlugin(benchmark::State& state) { full_run(state, HOST_RUN_BENCH_RETIRED, ""); }
// Differs from the run above only in --baseline, so the gap between the two times is what that
// option adds.
void BM_RunRetiredPluginWithBaseline(benchmark::State& state) { full_run(state, HOST_RUN_BENCH_RETIRED, "--baseline"); }
void BM_RunExamplePluginWithBaseline(benchmark::State& state) { full_run(state, HOST_RUN_BENCH_EXAMPLE, "--baseline"); }

// The iteration count is fixed because each iteration is a whole host run; manual time makes the
// library use the value given to SetIterationTime().
BENCHMARK(BM_RunRetiredPlugin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RunRetiredPluginWithBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RunExamplePluginWithBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
