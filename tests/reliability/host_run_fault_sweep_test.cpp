// Fault sweep of `vorn-host run`: every driver call the host makes in a round
// fails in turn (the software GPU's SOFTGPU_FAULTS), in process and isolated.
// Each round ends as documented: status 0 with a report, or status 2 with one
// "vorn-host run: ..." line naming the injected error and nothing on standard
// output; never a signal, a sanitizer report or a leak (LeakSanitizer runs
// when the host exits), and in process no driver object outlives the round.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_process.h"

namespace vorn::reliability {
namespace {

using host::testing::HostEnvironment;
using host::testing::HostRun;
using host::testing::run_host;

constexpr unsigned kInjected = 999;
constexpr std::string_view kInjectedName = "CUDA_ERROR_UNKNOWN";  // how its DriverError text names it

struct Fault {
  std::string function;
  unsigned nth;
};

std::vector<std::string> round_arguments(bool in_process) {
  std::vector<std::string> args = {"run",   host::testing::retired_plugin(), "--queries", "2", "--seed", "sweep",
                                   "--json"};
  if (in_process) args.push_back("--in-process");
  return args;
}

// The driver calls of one in-process round, as the software GPU traced them.
std::vector<Fault> calls_of_a_round() {
  const std::string dump = host::testing::write_temp_file("trace", "");
  HostEnvironment environment;
  environment.set = {{"SOFTGPU_TRACE", "1"}, {"VORN_TRACE_DUMP", dump}, {"LD_PRELOAD", VORN_TRACE_DUMP_LIBRARY}};
  const HostRun run = run_host(round_arguments(true), environment);
  EXPECT_EQ(run.status, 0) << run.err;
  std::ifstream in(dump);
  std::vector<Fault> faults;
  std::map<std::string, unsigned> seen;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) faults.push_back({line, ++seen[line]});
  return faults;
}

// Releasing calls whose failure leaves their driver object alive, by kind.
const std::map<std::string, std::string> kLeftAliveWhenFailing = {
    {"cuMemFreeAsync", "allocations"}, {"cuMemFree_v2", "allocations"}, {"cuEventDestroy_v2", "events"},
    {"cuStreamDestroy_v2", "streams"}, {"cuModuleUnload", "modules"},   {"cuDevicePrimaryCtxRelease_v2", "contexts"}};

// The driver objects alive when the host ended, by kind (empty when it never
// loaded the driver or did not end normally).
std::map<std::string, long long> read_live_counts(const std::string& path) {
  std::map<std::string, long long> counts;
  std::ifstream in(path);
  std::string kind;
  for (long long count = 0; in >> kind >> count;) counts[kind] = count;
  return counts;
}

bool has_sanitizer_report(const std::string& err) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:"})
    if (err.find(mark) != std::string::npos) return true;
  return false;
}

struct SweepTally {
  int faults = 0;
  int reported = 0;       // status 0, the injected error in the report
  int host_failures = 0;  // status 2
  // The rest ended with status 0 and no trace of the fault: failures stored in
  // the context during teardown, a failed lookup of "finalize_kernel" (the
  // launch is then unmetered), or a report value left null.
};

// Runs a round with each fault; checks every ending against the documented ones.
SweepTally sweep(const std::vector<Fault>& faults, bool in_process) {
  SweepTally tally;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.function + " #" + std::to_string(fault.nth) + (in_process ? " in process" : " isolated"));
    const std::string live_dump = host::testing::write_temp_file("live", "");
    HostEnvironment environment;
    environment.set = {
        {"SOFTGPU_FAULTS", fault.function + ":" + std::to_string(fault.nth) + ":" + std::to_string(kInjected)},
        {"VORN_LIVE_DUMP", live_dump},
        {"LD_PRELOAD", VORN_TRACE_DUMP_LIBRARY}};
    const HostRun run = run_host(round_arguments(in_process), environment);
    ++tally.faults;
    EXPECT_FALSE(has_sanitizer_report(run.err)) << run.err;
    if (in_process) {
      // Everything the round made is released by the time the host ends.
      const auto alive = kLeftAliveWhenFailing.find(fault.function);
      for (const auto& [kind, count] : read_live_counts(live_dump)) {
        const long long allowed = alive != kLeftAliveWhenFailing.end() && alive->second == kind ? 1 : 0;
        EXPECT_LE(count, allowed) << count << " " << kind << " left alive";
      }
    }
    if (run.status != 0 && run.status != 2) {
      ADD_FAILURE() << "status " << run.status << "\n" << run.err;
      continue;
    }
    if (run.status == 2) {
      ++tally.host_failures;
      EXPECT_NE(run.err.find(kInjectedName), std::string::npos) << "the host failed, but not with the injected error";
      EXPECT_TRUE(run.out.empty()) << run.out;
      EXPECT_NE(run.err.find("vorn-host run: "), std::string::npos) << run.err;
      continue;
    }
    const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << run.out;
    if (run.out.find(kInjectedName) != std::string::npos) ++tally.reported;
  }
  return tally;
}

class HostRunFaultSweep : public ::testing::TestWithParam<bool> {};

TEST_P(HostRunFaultSweep, EveryDriverCallFailingEndsAsDocumented) {
  const bool in_process = GetParam();
  const std::vector<Fault> faults = calls_of_a_round();
  ASSERT_GT(faults.size(), 10u) << "the trace of a round is missing";
  const SweepTally tally = sweep(faults, in_process);
  RecordProperty("faults_injected", tally.faults);
  std::printf(
      "vorn-host run %s: %d faults injected; %d in the report (status 0), %d host failures naming it (status 2), "
      "%d unseen\n",
      in_process ? "--in-process" : "(isolated)", tally.faults, tally.reported, tally.host_failures,
      tally.faults - tally.reported - tally.host_failures);
  EXPECT_GT(tally.reported + tally.host_failures, 0) << "no fault showed anywhere";
}

INSTANTIATE_TEST_SUITE_P(Modes, HostRunFaultSweep, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "InProcess" : "Isolated"; });

}  // namespace
}  // namespace vorn::reliability
