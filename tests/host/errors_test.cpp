// Errors a user can act on: one line on standard error, exit status 2 and
// nothing on standard output.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

struct BadArguments {
  const char* name;
  std::vector<std::string> args;
  const char* message_part;
};

std::vector<BadArguments> bad_argument_cases() {
  const std::string not_a_library = write_temp_file("not_a_library.so", "plain text\n");
  const std::string not_utf8 = write_temp_file("not_utf8.json", "{\"k\": \"\xff\"}");
  const std::string plugin = retired_plugin();
  return {
      {"missing_plugin", {"run", "/no/such/plugin.so"}, "does not exist"},
      {"unloadable_plugin", {"run", not_a_library}, "cannot be loaded"},
      {"plugin_without_entry_point", {"run", no_entry_point_library()}, "does not export entry_point"},
      {"help_of_missing_plugin", {"help", "/no/such/plugin.so"}, "does not exist"},
      {"empty_seed", {"run", plugin, "--seed", ""}, "the seed is empty"},
      {"malformed_track", {"run", plugin, "--track", "num_queries=ten"}, "bad track"},
      {"unknown_track_key", {"run", plugin, "--track", "queries=10"}, "unknown track key"},
      {"track_without_queries", {"run", plugin, "--queries", "0"}, "no queries"},
      {"track_too_large", {"generate", "--queries", "171799"}, "above the largest supported"},
      {"queries_and_track", {"run", plugin, "--queries", "3", "--track", "num_queries=3"}, "excludes"},
      {"missing_hyperparameter_file", {"run", plugin, "--hyperparameters", "@/no/such/file.json"}, "cannot be opened"},
      {"hyperparameters_not_utf8", {"call", plugin, "--hyperparameters", "@" + not_utf8}, "not UTF-8"},
      {"unknown_device", {"run", plugin, "--device", "tpu"}, "unknown device 'tpu'"},
      {"absent_device_ordinal", {"run", plugin, "--ordinal", "7"}, "there is no GPU device 7"},
      {"negative_fuel", {"run", plugin, "--fuel", "-1"}, "--fuel"},
      {"negative_memory_budget", {"run", plugin, "--memory-budget", "-1"}, "--memory-budget"},
      {"negative_timeout", {"run", plugin, "--timeout", "-1"}, "--timeout"},
      {"memory_limit_in_process", {"run", plugin, "--host-memory-limit", "100000000", "--in-process"}, "--in-process"},
      {"bad_shard", {"bench", plugin, "--shard", "3/2"}, "bad shard"},
      {"bench_in_process", {"bench", plugin, "--in-process"}, "--in-process is for run and call"},
      {"unknown_subcommand", {"race", plugin}, "subcommand"},
      {"missing_solution_file", {"evaluate", "@/no/such/solution"}, "cannot be opened"},
      {"instance_beyond_memory_budget", {"run", plugin, "--queries", "10", "--memory-budget", "1000"},
       "does not fit in the device memory budget"},
  };
}

TEST(HostErrors, EachBadArgumentGivesOneLineAndStatusTwo) {
  for (const BadArguments& bad : bad_argument_cases()) {
    SCOPED_TRACE(bad.name);
    const HostRun run = run_host(bad.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    ASSERT_EQ(HostRun::lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(run.err.starts_with("vorn-host: ")) << run.err;
    EXPECT_NE(run.err.find(bad.message_part), std::string::npos) << run.err;
  }
}

// Without a driver on the loader's path the GPU layer fails fatally; the host
// passes on its full report and ends with status 2.
TEST(HostErrors, MissingDriverIsReportedInFullWithStatusTwo) {
  if (void* driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(driver);
    GTEST_SKIP() << "a driver is loaded in the test process";
  }
  if (void* driver = dlopen("libcuda.so.1", RTLD_LAZY)) {
    dlclose(driver);
    GTEST_SKIP() << "this machine has a driver on the loader's path";
  }
  const HostRun run = run_host({"run", retired_plugin(), "--device", "cuda"}, HostEnvironment{{}, {{"LD_LIBRARY_PATH", ""}}});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_NE(run.err.find("fatal failure at "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("libcuda.so.1"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vorn::host::testing
