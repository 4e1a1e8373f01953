// `generate` and `evaluate`: sizes and checksums of an instance, and the
// score of a solution text given inline, in a file or on standard input.
#include <gtest/gtest.h>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

nlohmann::json generated(const std::string& seed, const std::string& queries) {
  const HostRun run = run_host({"generate", "--seed", seed, "--queries", queries, "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.status == 0 ? run.json() : nlohmann::json();
}

TEST(HostGenerate, SizesAndChecksumsFollowTheSeed) {
  const nlohmann::json first = generated("alpha", "7");
  EXPECT_EQ(first["num_queries"], 7);
  EXPECT_EQ(first["vector_dims"], 250);
  EXPECT_EQ(first["database_size"], 700);
  EXPECT_EQ(first["database_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(generated("alpha", "7"), first);
  const nlohmann::json other = generated("beta", "7");
  EXPECT_NE(other["database_sha256"], first["database_sha256"]);
  EXPECT_NE(other["queries_sha256"], first["queries_sha256"]);
}

TEST(HostGenerate, SixtyFourHexDigitsAreTheSeedItselfOtherTextIsHashed) {
  const nlohmann::json hashed = generated("alpha", "3");
  const std::string hex = hashed["seed"];
  EXPECT_EQ(generated(hex, "3"), hashed);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(generated(upper, "3")["database_sha256"], hashed["database_sha256"]);
  // One digit short is not a seed in hex form: it is hashed like any text.
  EXPECT_NE(generated(hex.substr(1), "3")["seed"], hex.substr(1));
}

class HostEvaluate : public ::testing::Test {
 protected:
  void SetUp() override {
    const HostRun run = run_host({"run", probe_plugin(), "--seed", "evaluate", "--queries", "6", "--fuel",
                                  "1000000000000", "--hyperparameters", R"({"save_zero_solutions": 1})", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json report = run.json();
    solution = report["solutions"][0]["text"];
    char expected[64];
    std::snprintf(expected, sizeof expected, "average distance %.6f\n", report["score"].get<double>());
    expected_line = expected;
  }
  HostRun evaluate(const std::string& argument, const HostEnvironment& environment = {}) {
    return run_host({"evaluate", "--seed", "evaluate", "--queries", "6", argument}, environment);
  }
  std::string solution;
  std::string expected_line;
};

TEST_F(HostEvaluate, GoodSolutionInlineFromFileAndFromStandardInput) {
  for (const HostRun& run : {evaluate(solution), evaluate("@" + write_temp_file("solution.txt", solution)),
                             evaluate("-", HostEnvironment{solution, {}})}) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_line);
  }
}

TEST_F(HostEvaluate, CorruptOrMismatchedSolutionIsInvalid) {
  std::string corrupt = solution;
  corrupt[corrupt.size() / 2] = corrupt[corrupt.size() / 2] == 'A' ? 'B' : 'A';
  const HostRun damaged = evaluate(corrupt);
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(damaged.out.empty());
  EXPECT_EQ(HostRun::lines(damaged.err).size(), 1u) << damaged.err;
  EXPECT_TRUE(damaged.err.starts_with("vorn-host: invalid solution: ")) << damaged.err;

  const HostRun other_track = run_host({"evaluate", "--seed", "evaluate", "--queries", "7", solution});
  EXPECT_EQ(other_track.status, 1);
  EXPECT_EQ(other_track.err, "vorn-host: invalid solution: Invalid number of indexes. Expected: 7, Actual: 6\n");
}

}  // namespace
}  // namespace vorn::host::testing
