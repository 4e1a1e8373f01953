// The example plug-in run by the host like any plug-in: it succeeds, and its
// score is never below the exact baseline of the same instance.
#include <gtest/gtest.h>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

TEST(HostExample, SucceedsWithAScoreAtOrAboveTheBaseline) {
  if (example_plugin().empty()) GTEST_SKIP() << "the example plug-in is not part of this build";
  const HostRun run = run_host({"run", example_plugin(), "--queries", "30", "--seed", "example", "--fuel",
                                "1000000000000", "--baseline", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = run.json();
  EXPECT_EQ(report["outcome"], "success") << report["error"];
  ASSERT_TRUE(report["score"].is_number()) << report.dump();
  ASSERT_TRUE(report["baseline"].is_number());
  EXPECT_GE(report["score"].get<double>(), report["baseline"].get<double>());
  EXPECT_TRUE(report["phases"].contains("baseline"));
}

TEST(HostExample, ScanningTheWholeDatabaseMatchesTheBaseline) {
  if (example_plugin().empty()) GTEST_SKIP() << "the example plug-in is not part of this build";
  const HostRun run = run_host(
      {"run", example_plugin(), "--queries", "12", "--fuel", "1000000000000", "--baseline", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = run.json();
  ASSERT_TRUE(report["score"].is_number()) << report.dump();
  EXPECT_NEAR(report["score"].get<double>(), report["baseline"].get<double>(), 1e-3);
}

}  // namespace
}  // namespace vorn::host::testing
