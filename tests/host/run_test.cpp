// `run` and `call` end to end: the report of a round in text and JSON, the
// counters, saved solutions and their scores, and the isolation outcomes.
#include <gtest/gtest.h>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

constexpr const char* kPlentyOfFuel = "1000000000000";

nlohmann::json run_json(const std::vector<std::string>& args) {
  std::vector<std::string> full{"run"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back("--json");
  const HostRun run = run_host(full);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.status == 0 ? run.json() : nlohmann::json();
}

// The plug-in's initialisers run with the round's budget in force: what a
// global's constructor does is charged to the round, and one that overdraws
// ends the round out of fuel while loading.
TEST(HostRun, LoadingIsChargedToTheRound) {
  const auto round = [](const char* steps, const char* fuel) {
    const HostRun run = run_host({"run", probe_plugin(), "--queries", "3", "--fuel", fuel, "--json"},
                                 HostEnvironment{{}, {{"VORN_PROBE_LOAD_STEPS", steps}}});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status == 0 ? run.json() : nlohmann::json();
  };
  const nlohmann::json light = round("0", kPlentyOfFuel);
  const nlohmann::json heavy = round("100000", kPlentyOfFuel);
  ASSERT_EQ(light["outcome"], "success") << light.dump();
  ASSERT_EQ(heavy["outcome"], "success") << heavy.dump();
  // At least one unit of fuel per turn, and the budget is the host's, from the first instruction.
  EXPECT_GE(heavy["fuel_used"].get<std::int64_t>() - light["fuel_used"].get<std::int64_t>(), 100000);
  EXPECT_EQ(heavy["counters"]["__fuel_remaining"]["before"], 1000000000000);
  EXPECT_NE(heavy["counters"]["__runtime_signature"]["after"], light["counters"]["__runtime_signature"]["after"]);

  const nlohmann::json exhausted = round("100000", "50000");
  EXPECT_EQ(exhausted["outcome"], "out of fuel") << exhausted.dump();
  EXPECT_EQ(exhausted["outcome_detail"], "while loading the plug-in");
  EXPECT_TRUE(exhausted["exhaustion_signature"].is_number_unsigned()) << exhausted.dump();
  EXPECT_TRUE(exhausted["counters"]["__fuel_remaining"]["before"].is_null());
}

TEST(HostRun, RetiredPluginReportsItsErrorAndMovedCounters) {
  const nlohmann::json report = run_json({retired_plugin(), "--queries", "20", "--seed", "retired"});
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["outcome"], "error");
  EXPECT_EQ(report["error"], "This algorithm is no longer compatible.");
  EXPECT_EQ(report["track"], "num_queries=20");
  const nlohmann::json& fuel = report["counters"]["__fuel_remaining"];
  EXPECT_GT(report["fuel_used"].get<std::int64_t>(), 0);
  EXPECT_EQ(fuel["before"].get<std::int64_t>() - fuel["after"].get<std::int64_t>(), report["fuel_used"]);
  EXPECT_EQ(fuel["difference"].get<std::int64_t>(), -report["fuel_used"].get<std::int64_t>());
  const nlohmann::json& signature = report["counters"]["__runtime_signature"];
  EXPECT_EQ(signature["difference"].get<std::uint64_t>(),
            signature["before"].get<std::uint64_t>() ^ signature["after"].get<std::uint64_t>());
  EXPECT_NE(signature["difference"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(report["solutions_saved"], 0);
  EXPECT_TRUE(report["score"].is_null());
  // The instance's two buffers are on the device during the call.
  EXPECT_GE(report["device_memory_peak"].get<std::uint64_t>(), 250u * 4u * (20u * 100u + 20u));
  for (const char* phase : {"load_plugin", "context", "module", "generate", "call"})
    EXPECT_TRUE(report["phases"].contains(phase)) << phase;
}

TEST(HostRun, InProcessCallMetersExactlyLikeAnIsolatedOne) {
  const nlohmann::json isolated = run_json({retired_plugin(), "--queries", "5", "--fuel", "50000"});
  const nlohmann::json in_process = run_json({retired_plugin(), "--queries", "5", "--fuel", "50000", "--in-process"});
  ASSERT_TRUE(isolated.is_object() && in_process.is_object());
  EXPECT_EQ(isolated["counters"], in_process["counters"]);
  EXPECT_EQ(isolated["counters"]["__fuel_remaining"]["before"], 50000);
}

TEST(HostRun, TextReportShowsOutcomeCountersAndPhases) {
  const HostRun run = run_host({"run", retired_plugin(), "--queries", "5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("outcome   error: This algorithm is no longer compatible.\n"), std::string::npos) << run.out;
  for (const char* text :
       {"__fuel_remaining", "__korvex_device_memory_used", "device memory peak", "phase", "generate"})
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

TEST(HostRun, SavedSolutionsAreEachScoredAndTheLastIsTheScore) {
  const nlohmann::json report =
      run_json({probe_plugin(), "--queries", "8", "--fuel", kPlentyOfFuel, "--hyperparameters",
                R"({"save_zero_solutions": 2, "save_short_solution": true})"});
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["outcome"], "success");
  EXPECT_TRUE(report["error"].is_null());
  ASSERT_EQ(report["solutions_saved"], 3);
  const nlohmann::json& solutions = report["solutions"];
  EXPECT_GT(solutions[0]["average_distance"].get<double>(), 0.0);
  EXPECT_EQ(solutions[0]["average_distance"], solutions[1]["average_distance"]);
  EXPECT_EQ(solutions[2]["error"], "Invalid number of indexes. Expected: 8, Actual: 1");
  EXPECT_TRUE(report["score"].is_null());  // the last solution saved is the answer, and it is invalid
}

TEST(HostRun, PluginErrorTextReachesTheReport) {
  const nlohmann::json report = run_json(
      {probe_plugin(), "--queries", "3", "--fuel", kPlentyOfFuel, "--hyperparameters", R"({"fail": "no luck"})"});
  EXPECT_EQ(report["outcome"], "error");
  EXPECT_EQ(report["error"], "no luck");
}

TEST(HostRun, DeviceFuelBudgetReachesTheModule) {
  const std::vector<std::string> probe{probe_plugin(),
                                       "--queries",
                                       "2",
                                       "--fuel",
                                       kPlentyOfFuel,
                                       "--hyperparameters",
                                       R"({"report_device_fuel_budget": true})"};
  std::vector<std::string> limited = probe;
  limited.insert(limited.end(), {"--device-fuel", "12345"});
  EXPECT_EQ(run_json(limited)["error"], "device_fuel_budget=12345");
  EXPECT_EQ(run_json(probe)["error"], "device_fuel_budget=" + std::to_string(~0ull));  // no limit by default
}

// Calls that end their process come back as outcomes and the host goes on.
TEST(HostIsolation, FuelExhaustionIsAnOutcomeWithTheSignature) {
  const nlohmann::json report = run_json({retired_plugin(), "--queries", "5", "--fuel", "5"});
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["outcome"], "out of fuel");
  EXPECT_EQ(report["exit_status"], 87);
  ASSERT_TRUE(report["exhaustion_signature"].is_number_unsigned());
  EXPECT_NE(report["plugin_output"].get<std::string>().find(
                "\nRuntime signature: " + std::to_string(report["exhaustion_signature"].get<std::uint64_t>()) + "\n"),
            std::string::npos);
  EXPECT_EQ(report["counters"]["__fuel_remaining"]["before"], 5);
  EXPECT_TRUE(report["counters"]["__fuel_remaining"]["after"].is_null());
}

TEST(HostIsolation, InProcessFuelExhaustionEndsTheHost) {
  const HostRun run = run_host({"run", retired_plugin(), "--queries", "5", "--fuel", "5", "--in-process"});
  EXPECT_EQ(run.status, 87);
  EXPECT_NE(run.out.find("\nRuntime signature: "), std::string::npos);
}

TEST(HostIsolation, DeviceMemoryOverrunIsAnOutcome) {
  // 10 queries make a 1 MB instance; the plug-in asks for 8 MiB more than the budget allows.
  const nlohmann::json report = run_json({probe_plugin(), "--queries", "10", "--fuel", kPlentyOfFuel, "--memory-budget",
                                          "4000000", "--hyperparameters", R"({"allocate_bytes": 8388608})"});
  EXPECT_EQ(report["outcome"], "device memory budget exceeded");
  EXPECT_EQ(report["exit_status"], 82);
}

TEST(HostIsolation, AllocationWithinTheBudgetSucceedsAndShowsInThePeak) {
  const nlohmann::json report =
      run_json({probe_plugin(), "--queries", "10", "--fuel", kPlentyOfFuel, "--memory-budget", "4000000",
                "--hyperparameters", R"({"allocate_bytes": 1000000, "hold_milliseconds": 30})"});
  EXPECT_EQ(report["outcome"], "success");
  EXPECT_GE(report["device_memory_peak"].get<std::uint64_t>(), 1000000u + 1010000u);
}

// The reported peak is exactly what the budget is checked against: a budget
// of the peak lets the same round run, one byte less does not. The probe's
// buffer lives for no time at all, so a sampled peak would miss it.
TEST(HostIsolation, TheReportedPeakIsTheSmallestBudgetThatHolds) {
  const std::vector<std::string> round{probe_plugin(),
                                       "--queries",
                                       "10",
                                       "--fuel",
                                       kPlentyOfFuel,
                                       "--hyperparameters",
                                       R"({"allocate_bytes": 1000000})"};
  const std::uint64_t peak = run_json(round)["device_memory_peak"].get<std::uint64_t>();
  EXPECT_GE(peak, 1000000u + 1010000u);  // the buffer and the instance
  const auto with_budget = [&](std::uint64_t budget) {
    std::vector<std::string> args = round;
    args.insert(args.end(), {"--memory-budget", std::to_string(budget)});
    return run_json(args);
  };
  const nlohmann::json held = with_budget(peak);
  EXPECT_EQ(held["outcome"], "success");
  EXPECT_EQ(held["device_memory_peak"], peak);
  EXPECT_EQ(with_budget(peak - 1)["outcome"], "device memory budget exceeded");
}

TEST(HostIsolation, CrashIsAnOutcomeWithItsSignal) {
  const nlohmann::json report =
      run_json({probe_plugin(), "--queries", "3", "--fuel", kPlentyOfFuel, "--hyperparameters", R"({"abort": true})"});
  EXPECT_EQ(report["outcome"], "crashed");
  EXPECT_EQ(report["signal"], 6);
}

TEST(HostIsolation, SolutionsSavedBeforeTheProcessEndedAreKept) {
  const nlohmann::json report = run_json({probe_plugin(), "--queries", "4", "--fuel", kPlentyOfFuel,
                                          "--hyperparameters", R"({"save_zero_solutions": 1, "abort": true})"});
  EXPECT_EQ(report["outcome"], "crashed");
  ASSERT_EQ(report["solutions_saved"], 1);
  EXPECT_TRUE(report["score"].is_number());
}

TEST(HostCall, PrintsTheResultAndEveryCounterBeforeAndAfter) {
  const std::string file = write_temp_file("call_hyperparameters.json", R"({"b": 1, "a": 2})");
  const HostRun run = run_host(
      {"call", retired_plugin(), "--queries", "2", "--fuel", kPlentyOfFuel, "--hyperparameters", "@" + file, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = run.json();
  EXPECT_EQ(report["error"], "This algorithm is no longer compatible.");
  EXPECT_EQ(report["counters"].size(), 9u);
  for (const auto& [name, counter] : report["counters"].items()) {
    EXPECT_FALSE(counter["before"].is_null()) << name;
    EXPECT_FALSE(counter["after"].is_null()) << name;
  }
  EXPECT_TRUE(report["solutions"].empty());
}

TEST(HostCall, InvalidHyperparametersBecomeThePluginsPanic) {
  const HostRun run = run_host({"call", retired_plugin(), "--queries", "2", "--hyperparameters", "[1]", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.json()["error"], "Panic occurred calling solve_challenge");
  EXPECT_NE(run.err.find("expected a map"), std::string::npos) << run.err;
}

// call does not score, but the solutions it counts are in its report.
TEST(HostCall, CarriesTheSolutionsItCounts) {
  const HostRun run = run_host({"call", probe_plugin(), "--queries", "3", "--fuel", kPlentyOfFuel, "--hyperparameters",
                                R"({"save_zero_solutions": 2})", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = run.json();
  EXPECT_EQ(report["solutions_saved"], 2);
  ASSERT_EQ(report["solutions"].size(), 2u);
  for (const nlohmann::json& solution : report["solutions"]) {
    EXPECT_FALSE(solution["text"].get<std::string>().empty());
    EXPECT_TRUE(solution["average_distance"].is_null());
  }
  EXPECT_TRUE(report["score"].is_null());
}

// `help` alone is the host's help, as `--help` prints it, with the
// subcommands and the name a user types.
TEST(HostHelp, AloneIsTheHostsHelp) {
  const HostRun help = run_host({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, run_host({"--help"}).out);
  EXPECT_NE(help.out.find("\nUsage: vorn-host [OPTIONS] [SUBCOMMAND]\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n  summarize "), std::string::npos) << help.out;
}

TEST(HostHelp, PrintsThePluginsHelpLine) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", retired_plugin()},
                                               std::vector<std::string>{"help", "--plugin", retired_plugin()}}) {
    const HostRun run = run_host(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "No help information available.\n");
  }
}

}  // namespace
}  // namespace vorn::host::testing
