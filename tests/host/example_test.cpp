// The example plug-in run by the host like any plug-in: it succeeds, and its
// score is never below the exact baseline of the same instance.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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
  const HostRun run =
      run_host({"run", example_plugin(), "--queries", "12", "--fuel", "1000000000000", "--baseline", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = run.json();
  ASSERT_TRUE(report["score"].is_number()) << report.dump();
  EXPECT_NEAR(report["score"].get<double>(), report["baseline"].get<double>(), 1e-3);
}

// The example's kernel is metered: the round reports its device fuel and
// signature, the same whatever the software GPU's thread count (a block
// prunes only by what it found itself), and a device budget it overdraws
// ends the round out of fuel.
TEST(HostExample, KernelsChargeDeviceFuelAndOverdrawingItIsOutOfFuel) {
  if (example_plugin().empty()) GTEST_SKIP() << "the example plug-in is not part of this build";
  std::vector<std::string> round{"run", example_plugin(), "--queries", "300", "--fuel", "1000000000000", "--json"};
  const HostRun run = run_host(round, HostEnvironment{{}, {{"SOFTGPU_THREADS", "1"}}});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = run.json();
  ASSERT_EQ(report["outcome"], "success") << report.dump();
  ASSERT_TRUE(report["device_fuel_total"].is_number_unsigned()) << report.dump();
  const std::uint64_t fuel = report["device_fuel_total"].get<std::uint64_t>();
  EXPECT_GT(fuel, 0u);
  EXPECT_TRUE(report["device_fuel_signature"].is_number_unsigned());
  for (int pass = 0; pass < 2; ++pass) {
    const HostRun six = run_host(round, HostEnvironment{{}, {{"SOFTGPU_THREADS", "6"}}});
    ASSERT_EQ(six.status, 0) << six.err;
    EXPECT_EQ(six.json()["device_fuel_total"], report["device_fuel_total"]);
    EXPECT_EQ(six.json()["device_fuel_signature"], report["device_fuel_signature"]);
  }

  round.insert(round.end(), {"--device-fuel", std::to_string(fuel / 4)});
  const HostRun overdrawn = run_host(round);
  ASSERT_EQ(overdrawn.status, 0) << overdrawn.err;
  EXPECT_EQ(overdrawn.json()["outcome"], "out of fuel") << overdrawn.out;
  EXPECT_GT(overdrawn.json()["device_fuel_total"].get<std::uint64_t>(), fuel / 4);

  // A budget of 1 stops the kernel's threads at their first commit: far less is charged than the whole search.
  round.back() = "1";
  const HostRun stopped = run_host(round);
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.json()["outcome"], "out of fuel") << stopped.out;
  EXPECT_LT(stopped.json()["device_fuel_total"].get<std::uint64_t>(), fuel) << stopped.out;

  round.back() = std::to_string(fuel * 4);
  const HostRun enough = run_host(round);
  ASSERT_EQ(enough.status, 0) << enough.err;
  EXPECT_EQ(enough.json()["outcome"], "success") << enough.out;
}

}  // namespace
}  // namespace vorn::host::testing
