// `bench`: one JSON line per nonce in nonce order, whatever the parallelism,
// and shards whose outputs concatenate to the whole batch.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

// The lines of a bench run, without the timings (which differ between runs).
std::vector<nlohmann::json> bench_lines(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"bench", retired_plugin(), "--queries", "4", "--nonces", "5", "--seed", "master"};
  args.insert(args.end(), extra.begin(), extra.end());
  const HostRun run = run_host(args);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<nlohmann::json> lines;
  for (const std::string& line : HostRun::lines(run.out)) {
    nlohmann::json record = nlohmann::json::parse(line);
    record.erase("seconds");
    record.erase("phases");
    lines.push_back(std::move(record));
  }
  return lines;
}

// SHA-256(master seed, nonce as 8 little-endian bytes) as hex, where the
// master seed is itself the SHA-256 of the seed text "master".
std::string expected_nonce_seed(std::uint64_t nonce) {
  unsigned char input[40];
  SHA256(reinterpret_cast<const unsigned char*>("master"), 6, input);
  for (int i = 0; i < 8; ++i) input[32 + i] = static_cast<unsigned char>(nonce >> (8 * i));
  return sha256_hex(std::string(reinterpret_cast<const char*>(input), sizeof input));
}

TEST(HostBench, OneLinePerNonceWithDerivedSeeds) {
  const std::vector<nlohmann::json> lines = bench_lines({"--jobs", "3"});
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["nonce"], i);
    EXPECT_EQ(lines[i]["outcome"], "error");
    EXPECT_GT(lines[i]["fuel_used"].get<std::int64_t>(), 0);
    EXPECT_EQ(lines[i]["seed"], expected_nonce_seed(i));
  }
  EXPECT_EQ(bench_lines({"--jobs", "1"}), lines);
}

TEST(HostBench, ShardsConcatenateToTheWholeBatch) {
  const std::vector<nlohmann::json> whole = bench_lines({});
  for (const char* count : {"2", "3"}) {
    std::vector<nlohmann::json> joined;
    for (int i = 1; i <= std::stoi(count); ++i) {
      const std::vector<nlohmann::json> part = bench_lines({"--shard", std::to_string(i) + "/" + count, "--jobs", "2"});
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, whole) << "split in " << count;
  }
}

TEST(HostBench, SummaryCountsOutcomesAndSpreadsOnStandardError) {
  const HostRun run = run_host({"bench", retired_plugin(), "--queries", "3", "--nonces", "3", "--jobs", "2", "--fuel",
                                "5", "--seed", "summary"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(HostRun::lines(run.out).size(), 3u);
  EXPECT_NE(run.err.find("  out of fuel                    3\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("minimum"), std::string::npos);
  EXPECT_EQ(run.err.find("\r"), std::string::npos);  // no progress bar when standard error is not a terminal
}

constexpr const char* kPlentyOfFuel = "1000000000000";

// The summary without the timings, which differ from run to run.
nlohmann::json untimed_summary(const nlohmann::json& exported) {
  nlohmann::json summary = exported["summary"];
  for (nlohmann::json& entry : summary) entry.erase("seconds");
  return summary;
}

// Two plug-ins on the same nonces, the way a command-line benchmarking tool
// compares commands: the example against the shipped plug-in. The exports
// hold every round and each one's summary, and standard error gives the
// ratios of the means.
TEST(HostBench, ComparesPluginsAndExportsRoundsAndSummaries) {
  if (example_plugin().empty()) GTEST_SKIP() << "the example plug-in is not part of this build";
  const std::string json_path = write_temp_file("compare.json", "");
  const std::string markdown_path = write_temp_file("compare.md", "");
  const HostRun run =
      run_host({"bench", example_plugin(), retired_plugin(), "--queries", "4", "--nonces", "3", "--jobs", "2", "--fuel",
                kPlentyOfFuel, "--baseline", "--export-json", json_path, "--export-markdown", markdown_path});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json exported = nlohmann::json::parse(read_whole_file(json_path));
  ASSERT_EQ(exported["rounds"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(exported["rounds"][i]["plugin"], i < 3 ? example_plugin() : retired_plugin());
    EXPECT_EQ(exported["rounds"][i]["nonce"], i % 3);
    EXPECT_EQ(exported["rounds"][i]["seed"], exported["rounds"][i % 3]["seed"]);
  }
  const nlohmann::json& summary = exported["summary"];
  ASSERT_EQ(summary.size(), 2u);
  const nlohmann::json& example = summary[0];
  EXPECT_EQ(example["rounds"], 3);
  EXPECT_EQ(example["outcomes"], nlohmann::json({{"success", 3}}));
  EXPECT_EQ(example["failed_rounds"], 0);
  EXPECT_EQ(example["score"]["count"], 3);
  // A full scan is exact: its score is the baseline, instance by instance.
  EXPECT_EQ(example["score"], example["baseline"]);
  EXPECT_LE(example["score"]["minimum"].get<double>(), example["score"]["median"].get<double>());
  EXPECT_LE(example["score"]["median"].get<double>(), example["score"]["maximum"].get<double>());
  EXPECT_GT(example["score"]["stddev"].get<double>(), 0.0);
  EXPECT_EQ(summary[1]["outcomes"], nlohmann::json({{"error", 3}}));
  EXPECT_EQ(summary[1]["score"]["count"], 0);

  EXPECT_NE(run.err.find("means as ratios to " + example_plugin()), std::string::npos) << run.err;
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, " %.3f ",
                summary[1]["fuel_used"]["mean"].get<double>() / example["fuel_used"]["mean"].get<double>());
  EXPECT_NE(run.err.find(ratio), std::string::npos) << ratio << "\n" << run.err;

  const std::string markdown = read_whole_file(markdown_path);
  EXPECT_TRUE(markdown.starts_with("| plug-in | nonce | outcome | fuel used | score | baseline | seconds |"))
      << markdown;
  EXPECT_NE(markdown.find("## " + retired_plugin()), std::string::npos) << markdown;
}

// A crashed round is a failure of the batch; exhausted fuel is a result.
TEST(HostBench, CrashedRoundsFailTheBatchUnlessIgnored) {
  const std::vector<std::string> crashing{
      "bench",       probe_plugin(),      "--queries",         "3", "--nonces", "2", "--fuel",
      kPlentyOfFuel, "--hyperparameters", R"({"abort": true})"};
  const HostRun failed = run_host(crashing);
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_EQ(HostRun::lines(failed.out).size(), 2u);
  EXPECT_NE(failed.err.find("vorn-host bench: 2 of 2 rounds crashed, exited or could not be held"), std::string::npos)
      << failed.err;
  std::vector<std::string> ignoring = crashing;
  ignoring.push_back("--ignore-failures");
  EXPECT_EQ(run_host(ignoring).status, 0);
}

// Shards run as separate processes, as the tasks of a scheduler's job array
// would; summarize merges their outputs into the summary of the whole batch.
TEST(HostBench, SummarizeMergesShardsIntoTheWholeBatchsSummary) {
  const std::vector<std::string> batch{"bench",
                                       retired_plugin(),
                                       probe_plugin(),
                                       "--queries",
                                       "3",
                                       "--nonces",
                                       "5",
                                       "--seed",
                                       "shards",
                                       "--fuel",
                                       kPlentyOfFuel,
                                       "--hyperparameters",
                                       R"({"save_zero_solutions": 1})"};
  const std::string whole_path = write_temp_file("whole.json", "");
  std::vector<std::string> whole = batch;
  whole.insert(whole.end(), {"--export-json", whole_path});
  ASSERT_EQ(run_host(whole).status, 0);

  std::vector<std::string> summarize{"summarize"};
  for (int i = 3; i >= 1; --i) {  // the files' order does not matter
    std::vector<std::string> shard = batch;
    shard.insert(shard.end(), {"--shard", std::to_string(i) + "/3"});
    const HostRun run = run_host(shard);
    ASSERT_EQ(run.status, 0) << run.err;
    summarize.push_back(write_temp_file("shard" + std::to_string(i) + ".jsonl", run.out));
  }
  const std::string merged_path = write_temp_file("merged.json", "");
  std::vector<std::string> merge = summarize;
  merge.insert(merge.end(), {"--export-json", merged_path});
  const HostRun merged = run_host(merge);
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.out.find(probe_plugin() + ": 5 rounds"), std::string::npos) << merged.out;
  const nlohmann::json whole_export = nlohmann::json::parse(read_whole_file(whole_path));
  const nlohmann::json merged_export = nlohmann::json::parse(read_whole_file(merged_path));
  EXPECT_EQ(untimed_summary(merged_export), untimed_summary(whole_export));
  const auto untimed_rounds = [](nlohmann::json rounds) {
    for (nlohmann::json& round : rounds) round.erase("seconds"), round.erase("phases");
    return rounds;
  };
  EXPECT_EQ(untimed_rounds(merged_export["rounds"]), untimed_rounds(whole_export["rounds"]));
  EXPECT_EQ(merged_export["summary"][1]["score"]["count"], 5);

  // A missing shard or a shard given twice is refused.
  const HostRun gap = run_host({"summarize", summarize[1], summarize[3]});
  EXPECT_EQ(gap.status, 2);
  EXPECT_EQ(gap.err, "vorn-host summarize: '" + retired_plugin() +
                         "' has 3 of the nonces 0 to 4: the output of a shard is missing\n");
  const HostRun twice = run_host({"summarize", summarize[1], summarize[1]});
  EXPECT_EQ(twice.err, "vorn-host summarize: nonce 3 of '" + retired_plugin() + "' appears twice\n");
}

}  // namespace
}  // namespace vorn::host::testing
