// Ratios of two plug-ins' figures with their uncertainty, on summaries made
// by hand so that the answers can be worked out on paper.
#include <gtest/gtest.h>

#include "host/bench_comparison.h"

namespace vorn::host {
namespace {

// A summary whose successful rounds had each figure at `mean` with standard
// deviation `stddev` over `count` rounds.
nlohmann::json summary(const std::string& name, int successes, double mean, double stddev, int count) {
  nlohmann::json stats = {{"count", count}, {"mean", mean}, {"stddev", stddev}};
  nlohmann::json figures = nlohmann::json::object();
  for (const ComparedFigure& figure : kComparedFigures) figures[figure.key] = stats;
  return {{"plugin", name}, {"outcomes", {{"success", successes}}}, {"successful", figures}};
}

TEST(BenchComparison, RatiosOfMeansCarryTheStandardErrorsOfBoth) {
  // A: mean 2, stddev 0.2 over 4 rounds (standard error 0.1, 5 %); B: mean 1,
  // stddev 0.1 over 4 (0.05, 5 %). B/A = 0.5 ± 0.5 * sqrt(0.05² + 0.05²).
  const nlohmann::json comparison = compare_summaries(summary("A", 4, 2, 0.2, 4), summary("B", 4, 1, 0.1, 4));
  EXPECT_EQ(comparison["plugin"], "B");
  EXPECT_EQ(comparison["reference"], "A");
  EXPECT_TRUE(comparison["no_comparison"].is_null());
  const nlohmann::json& fuel = comparison["figures"]["fuel_used"];
  EXPECT_DOUBLE_EQ(fuel["ratio"].get<double>(), 0.5);
  EXPECT_NEAR(fuel["uncertainty"].get<double>(), 0.0353553, 1e-6);
  EXPECT_EQ(ratio_text(fuel, false), "0.500 ± 0.035 times");
  // As a time: B takes half as long, 2 ± 0.141 times faster (1/r, σ/r²); the
  // other way round, 2 ± 0.071 times slower.
  EXPECT_EQ(ratio_text(comparison["figures"]["call_seconds"], true), "2.000 ± 0.141 times faster");
  const nlohmann::json reverse = compare_summaries(summary("B", 4, 1, 0.1, 4), summary("A", 4, 2, 0.2, 4));
  EXPECT_EQ(ratio_text(reverse["figures"]["call_seconds"], true), "2.000 ± 0.141 times slower");
}

TEST(BenchComparison, NoRatioWithoutSuccessfulRoundsOrASpread) {
  const nlohmann::json none = compare_summaries(summary("A", 3, 2, 0.2, 3), summary("B", 0, 1, 0.1, 3));
  EXPECT_EQ(none["no_comparison"], "B has no successful rounds");
  for (const ComparedFigure& figure : kComparedFigures) EXPECT_TRUE(none["figures"][figure.key].is_null());
  EXPECT_EQ(compare_summaries(summary("A", 0, 2, 0.2, 3), summary("B", 3, 1, 0.1, 3))["no_comparison"],
            "A has no successful rounds");
  // One round each: no standard deviation, so a ratio without uncertainty.
  nlohmann::json single = summary("A", 1, 2, 0, 1);
  for (auto& [key, stats] : single["successful"].items()) stats["stddev"] = nullptr;
  const nlohmann::json bare = compare_summaries(single, single);
  EXPECT_EQ(ratio_text(bare["figures"]["score"], false), "1.000 times");
  // A reference mean of zero gives no ratio.
  EXPECT_TRUE(compare_summaries(summary("A", 3, 0, 0, 3), summary("B", 3, 1, 0, 3))["figures"]["score"].is_null());
}

TEST(BenchComparison, ABatchRegressesWhenAFigureExceedsItsOldValueByTheThreshold) {
  const nlohmann::json old_batch = nlohmann::json::array({summary("A", 4, 2, 0.2, 4), summary("gone", 4, 1, 0, 4)});
  const nlohmann::json within = compare_batches(old_batch, nlohmann::json::array({summary("A", 4, 2.1, 0.2, 4)}), 0.1);
  EXPECT_EQ(within["comparisons"].size(), 1u);
  EXPECT_TRUE(within["regressions"].empty()) << within.dump();
  // 2.4 against 2, both at 5 % standard error: 1.2 ± 1.2 · sqrt(0.05² + 0.05²).
  const nlohmann::json past = compare_batches(old_batch, nlohmann::json::array({summary("A", 4, 2.4, 0.24, 4)}), 0.1);
  ASSERT_EQ(past["regressions"].size(), std::size(kComparedFigures));
  EXPECT_EQ(past["regressions"][0], "A: call time 1.200 ± 0.085 times OLD's");
}

}  // namespace
}  // namespace vorn::host
