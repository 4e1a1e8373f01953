// `bench`: one JSON line per nonce in nonce order, whatever the parallelism,
// and shards whose outputs concatenate to the whole batch and merge into its
// summary, on their own and as the tasks of a Slurm job array.
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

// The name a plug-in given as a bare path has: its file's name.
std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// A small batch of the shipped plug-in, as bench writes it.
std::string bench_output_of_retired() {
  return run_host({"bench", retired_plugin(), "--queries", "3", "--nonces", "2"}).out;
}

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
    record.erase("call_seconds");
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
  for (nlohmann::json& entry : summary) {
    entry.erase("seconds");
    entry.erase("call_seconds");
    entry["successful"].erase("call_seconds");
  }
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

  // A plug-in whose every round failed gets no ratio, in the text and the exports alike.
  const std::string retired = file_name(retired_plugin());
  EXPECT_NE(run.err.find("compared with " + file_name(example_plugin())), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("  " + retired + ": no comparison: " + retired + " has no successful rounds\n"),
            std::string::npos)
      << run.err;
  ASSERT_EQ(exported["comparison"].size(), 1u);
  EXPECT_EQ(exported["comparison"][0]["plugin"], retired);
  EXPECT_EQ(exported["comparison"][0]["no_comparison"], retired + " has no successful rounds");
  EXPECT_TRUE(exported["comparison"][0]["figures"]["call_seconds"].is_null());

  const std::string markdown = read_whole_file(markdown_path);
  EXPECT_TRUE(markdown.starts_with(
      "| plug-in | nonce | outcome | fuel used | device fuel | device signature | score | baseline | seconds |"))
      << markdown;
  // The example's kernel work, round by round and summarised, beside the host fuel.
  for (std::size_t i = 0; i < 3; ++i) {
    const nlohmann::json& round = exported["rounds"][i];
    ASSERT_TRUE(round["device_fuel_total"].is_number_unsigned()) << round.dump();
    EXPECT_GT(round["device_fuel_total"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(round["device_fuel_signature"].is_number_unsigned()) << round.dump();
    EXPECT_EQ(round["outside_launches"], 0) << round.dump();
    EXPECT_NE(markdown.find(" | " + round["device_fuel_total"].dump() + " | " + round["device_fuel_signature"].dump() +
                            " | "),
              std::string::npos)
        << markdown;
  }
  EXPECT_EQ(example["device_fuel_total"]["count"], 3);
  EXPECT_GT(example["device_fuel_total"]["minimum"].get<double>(), 0.0);
  EXPECT_NE(run.err.find("device fuel"), std::string::npos) << run.err;
  EXPECT_NE(markdown.find("## " + file_name(retired_plugin())), std::string::npos) << markdown;
}

// One plug-in under two names and hyperparameters: the comparison is made on
// the successful rounds' call time, fuel, device fuel and score, each a ratio
// of means with its uncertainty, in the exports too; `compare` finds in a
// later batch what regressed past the operator's threshold.
TEST(HostBench, ComparisonsHaveUncertaintiesAndCompareFindsRegressions) {
  if (example_plugin().empty()) GTEST_SKIP() << "the example plug-in is not part of this build";
  const std::string json_path = write_temp_file("named.json", "");
  const std::string markdown_path = write_temp_file("named.md", "");
  const HostRun run =
      run_host({"bench", "full=" + example_plugin(), "limited=" + example_plugin(), "--queries", "20", "--nonces", "4",
                "--jobs", "4", "--runs", "2", "--hyperparameters-of", R"(limited={"scan_limit": 100})", "--export-json",
                json_path, "--export-markdown", markdown_path});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json exported = nlohmann::json::parse(read_whole_file(json_path));
  for (const nlohmann::json& round : exported["rounds"]) {
    EXPECT_EQ(round["runs"], 2);
    EXPECT_TRUE(round["call_seconds"].is_number()) << round.dump();
  }
  ASSERT_EQ(exported["comparison"].size(), 1u);
  const nlohmann::json& comparison = exported["comparison"][0];
  EXPECT_EQ(comparison["plugin"], "limited");
  EXPECT_EQ(comparison["reference"], "full");
  const nlohmann::json& full = exported["summary"][0]["successful"];
  const nlohmann::json& limited = exported["summary"][1]["successful"];
  for (const char* key : {"call_seconds", "fuel_used", "device_fuel_total", "score"}) {
    SCOPED_TRACE(key);
    const nlohmann::json& figure = comparison["figures"][key];
    ASSERT_TRUE(figure.is_object()) << comparison.dump();
    EXPECT_DOUBLE_EQ(figure["ratio"].get<double>(),
                     limited[key]["mean"].get<double>() / full[key]["mean"].get<double>());
    EXPECT_GE(figure["uncertainty"].get<double>(), 0.0);
  }
  // Scanning 100 of 2000 vectors: less device fuel, a worse (higher) score.
  EXPECT_LT(comparison["figures"]["device_fuel_total"]["ratio"].get<double>(), 0.5);
  EXPECT_GT(comparison["figures"]["score"]["ratio"].get<double>(), 1.0);
  EXPECT_NE(run.err.find("compared with full (successful rounds; ratios of means ± their standard error)\n  limited: "
                         "call time "),
            std::string::npos)
      << run.err;
  EXPECT_NE(read_whole_file(markdown_path).find("## compared with full"), std::string::npos);

  // The limited plug-in, renamed "full", as a later batch: its score regressed.
  const HostRun later = run_host({"bench", "full=" + example_plugin(), "--queries", "20", "--nonces", "4",
                                  "--hyperparameters", R"({"scan_limit": 100})"});
  ASSERT_EQ(later.status, 0) << later.err;
  const std::string later_path = write_temp_file("later.jsonl", later.out);
  const HostRun regressed = run_host({"compare", json_path, later_path, "--threshold", "1"});
  EXPECT_EQ(regressed.status, 1) << regressed.err;
  EXPECT_NE(regressed.out.find("regression past 1%: full: score "), std::string::npos) << regressed.out;
  const HostRun same = run_host({"compare", later_path, later_path, "--json"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.json()["regressions"], nlohmann::json::array());
  EXPECT_EQ(same.json()["comparisons"][0]["figures"]["fuel_used"]["ratio"], 1.0);
  const HostRun other = run_host({"bench", retired_plugin(), "--queries", "20", "--nonces", "4"});
  ASSERT_EQ(other.status, 0) << other.err;
  const HostRun unrelated = run_host({"compare", json_path, write_temp_file("other.jsonl", other.out)});
  EXPECT_EQ(unrelated.status, 2);
  EXPECT_NE(unrelated.err.find("have no plug-in of the same name to compare"), std::string::npos) << unrelated.err;
}

// Batches of other instances or budgets are not compared: the line names
// the field and both files. Another host or module is what compare is for.
TEST(HostBench, CompareRefusesBatchesOfOtherInstancesOrBudgets) {
  // bench_output_of_retired()'s batch with other settings.
  const auto batch = [](const std::string& name, const std::vector<std::string>& settings) {
    std::vector<std::string> args{"bench", retired_plugin()};
    args.insert(args.end(), settings.begin(), settings.end());
    const HostRun run = run_host(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return write_temp_file(name, run.out);
  };
  const std::string old_batch = write_temp_file("old.jsonl", bench_output_of_retired());
  const std::vector<std::string> same{"--queries", "3", "--nonces", "2"};
  const auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), same.begin(), same.end());
    return extra;
  };
  const struct {
    std::vector<std::string> settings;
    std::string difference;
  } cases[] = {
      {{"--queries", "4", "--nonces", "2"}, "track: num_queries=3 in '" + old_batch + "', num_queries=4 in '"},
      {with({"--seed", "other"}),
       "master_seed: 5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9 in '" + old_batch + "', "},
      {{"--queries", "3", "--nonces", "3"}, "batch_nonces: 2 in '" + old_batch + "', 3 in '"},
      {with({"--fuel", "5000000"}), "fuel_budget: 1000000000000 in '" + old_batch + "', 5000000 in '"},
      {with({"--memory-budget", "900000000"}), "memory_budget: 0 in '" + old_batch + "', 900000000 in '"},
      {with({"--device-fuel", "100"}), "device_fuel_budget: null in '" + old_batch + "', 100 in '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.difference);
    const HostRun run = run_host({"compare", old_batch, batch("new.jsonl", c.settings)});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(HostRun::lines(run.err).size(), 1u) << run.err;
    EXPECT_TRUE(run.err.starts_with("vorn-host compare: not comparable: the batches differ in " + c.difference))
        << run.err;
  }
  // An export of the first nonce only, against the whole batch.
  nlohmann::json part = {{"rounds", {nlohmann::json::parse(HostRun::lines(read_whole_file(old_batch)).front())}}};
  const std::string part_path = write_temp_file("part.json", part.dump());
  const HostRun shard = run_host({"compare", old_batch, part_path});
  EXPECT_EQ(shard.status, 2);
  EXPECT_EQ(shard.err, "vorn-host compare: not comparable: the batches hold different nonces: 2 in '" + old_batch +
                           "', 1 in '" + part_path + "' (a shard against the whole batch?)\n");
  // The same instances and budgets with other limits: compared.
  const HostRun limits = run_host({"compare", old_batch, batch("limits.jsonl", with({"--timeout", "600"}))});
  EXPECT_EQ(limits.status, 0) << limits.err;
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

// The rounds without their timings.
nlohmann::json untimed_rounds(nlohmann::json rounds) {
  for (nlohmann::json& round : rounds) round.erase("seconds"), round.erase("phases"), round.erase("call_seconds");
  return rounds;
}

// A batch of two plug-ins, one of them saving solutions, for the shard tests.
const std::vector<std::string>& sharded_batch() {
  static const std::vector<std::string> kBatch{"bench",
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
  return kBatch;
}

// The export of the whole batch, run unsharded.
nlohmann::json unsharded_export() {
  const std::string path = write_temp_file("whole.json", "");
  std::vector<std::string> whole = sharded_batch();
  whole.insert(whole.end(), {"--export-json", path});
  const HostRun run = run_host(whole);
  EXPECT_EQ(run.status, 0) << run.err;
  return nlohmann::json::parse(read_whole_file(path));
}

// Shards run as separate processes, as the tasks of a scheduler's job array
// would; summarize merges their outputs into the summary of the whole batch.
TEST(HostBench, SummarizeMergesShardsIntoTheWholeBatchsSummary) {
  const std::vector<std::string>& batch = sharded_batch();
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
  EXPECT_NE(merged.out.find(file_name(probe_plugin()) + ": 5 rounds"), std::string::npos) << merged.out;
  const nlohmann::json whole_export = unsharded_export();
  const nlohmann::json merged_export = nlohmann::json::parse(read_whole_file(merged_path));
  EXPECT_EQ(untimed_summary(merged_export), untimed_summary(whole_export));
  EXPECT_EQ(untimed_rounds(merged_export["rounds"]), untimed_rounds(whole_export["rounds"]));
  EXPECT_EQ(merged_export["summary"][1]["score"]["count"], 5);

  // A missing shard (the first one too) or a shard given twice is refused.
  const HostRun gap = run_host({"summarize", summarize[1], summarize[3]});
  EXPECT_EQ(gap.status, 2);
  EXPECT_EQ(gap.err, "vorn-host summarize: '" + file_name(retired_plugin()) +
                         "' has 3 of the nonces 0 to 4: the output of a shard is missing (1 to 2)\n");
  const HostRun no_first = run_host({"summarize", summarize[2], summarize[1]});
  EXPECT_EQ(no_first.err, "vorn-host summarize: '" + file_name(retired_plugin()) +
                              "' has 4 of the nonces 0 to 4: the output of a shard is missing (0)\n");
  const HostRun twice = run_host({"summarize", summarize[1], summarize[1]});
  EXPECT_EQ(twice.err, "vorn-host summarize: nonce 3 of '" + file_name(retired_plugin()) + "' appears twice\n");

  // Shards of batches of another size or another track are not one batch.
  std::vector<std::string> other = batch;
  other[6] = "6";  // --nonces
  other.insert(other.end(), {"--shard", "3/3"});
  const std::string bigger = write_temp_file("bigger.jsonl", run_host(other).out);
  EXPECT_EQ(
      run_host({"summarize", bigger, summarize[2], summarize[3]}).err,
      "vorn-host summarize: '" + file_name(retired_plugin()) + "' has the outputs of batches of 5 and of 6 nonces\n");
  other[4] = "4";  // --queries
  other[6] = "5";
  const std::string other_track = write_temp_file("other_track.jsonl", run_host(other).out);
  EXPECT_EQ(run_host({"summarize", other_track, summarize[2], summarize[3]}).err,
            "vorn-host summarize: '" + file_name(retired_plugin()) +
                "' has rounds of the tracks num_queries=3 and num_queries=4: the outputs of different batches\n");
}

// Every line says what made it: the batch's settings and the plug-in's, as
// the command line gave them.
TEST(HostBench, EachLineCarriesWhatMadeIt) {
  const std::string hyperparameters = R"({"save_zero_solutions": 1})";
  const HostRun run = run_host({"bench",
                                "probe=" + probe_plugin(),
                                "--queries",
                                "3",
                                "--nonces",
                                "2",
                                "--seed",
                                "campaign",
                                "--fuel",
                                "123456789",
                                "--memory-budget",
                                "900000000",
                                "--device-fuel",
                                "77777777",
                                "--timeout",
                                "60",
                                "--max-output",
                                "5000",
                                "--max-solutions",
                                "9",
                                "--hyperparameters",
                                hyperparameters});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = HostRun::lines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  const nlohmann::json line = nlohmann::json::parse(lines[1]);
  const nlohmann::json expected = {{"master_seed", sha256_hex("campaign")},
                                   {"track", "num_queries=3"},
                                   {"device", "soft"},
                                   {"ordinal", 0},
                                   {"fuel_budget", 123456789},
                                   {"memory_budget", 900000000},
                                   {"device_fuel_budget", 77777777},
                                   {"timeout_seconds", 60.0},
                                   {"max_output", 5000},
                                   {"max_solutions", 9},
                                   {"host_memory_limit", nullptr},
                                   {"sandbox", false},
                                   {"plugin_name", "probe"},
                                   {"plugin_sha256", sha256_hex(read_whole_file(probe_plugin()))},
                                   {"hyperparameters", hyperparameters},
                                   {"hyperparameters_sha256", sha256_hex(hyperparameters)},
                                   {"batch_nonces", 2}};
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(line[key], value) << key;
  EXPECT_EQ(line["module_sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(line["host_version"].get<std::string>().starts_with("0.")) << line["host_version"];
  EXPECT_NE(run_host({"--version"}).out.find(line["host_version"].get<std::string>().substr(0, 5)), std::string::npos);
}

// Shards that differ in what made them are not one batch: summarize names
// the field and the files; the same plug-in reached by another path is the
// same plug-in.
TEST(HostBench, SummarizeRefusesLinesOfDifferentBatchesByField) {
  const std::vector<std::string> shard{"bench", retired_plugin(), "--queries", "3", "--nonces", "4"};
  const auto run_shard = [&](const std::string& index, std::vector<std::string> extra, const std::string& name) {
    std::vector<std::string> args = shard;
    args.insert(args.end(), {"--shard", index + "/2"});
    if (std::find(extra.begin(), extra.end(), "--seed") == extra.end()) extra.insert(extra.end(), {"--seed", "fields"});
    args.insert(args.end(), extra.begin(), extra.end());
    const HostRun run = run_host(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return write_temp_file(name, run.out);
  };
  const std::string first = run_shard("1", {}, "fields-1.jsonl");
  const struct {
    std::vector<std::string> extra;
    std::string field, first_value, second_value;
  } cases[] = {
      {{"--fuel", "99999"}, "fuel_budget", "1000000000000", "99999"},
      {{"--seed", "other"}, "master_seed", sha256_hex("fields"), sha256_hex("other")},
      {{"--timeout", "5"}, "timeout_seconds", "1800.0", "5.0"},
      {{"--max-solutions", "3"}, "max_solutions", "10000", "3"},
      {{"--device-fuel", "5"}, "device_fuel_budget", "null", "5"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.field);
    const std::string second = run_shard("2", bad.extra, "fields-2-" + bad.field + ".jsonl");
    const HostRun merged = run_host({"summarize", first, second});
    EXPECT_EQ(merged.status, 2);
    EXPECT_EQ(merged.err, "vorn-host summarize: the lines differ in " + bad.field + ": " + bad.first_value + " in '" +
                              first + ":1', " + bad.second_value + " in '" + second + ":1': not one batch\n");
  }
  // Two whole batches of other seeds hold each nonce twice: the field is named.
  const auto whole_batch = [&](const std::string& seed) {
    std::vector<std::string> args = shard;
    args.insert(args.end(), {"--seed", seed});
    return write_temp_file("fields-whole-" + seed + ".jsonl", run_host(args).out);
  };
  const std::string whole = whole_batch("fields"), other_seed = whole_batch("other");
  EXPECT_EQ(run_host({"summarize", whole, other_seed}).err,
            "vorn-host summarize: the lines differ in master_seed: " + sha256_hex("fields") + " in '" + whole +
                ":1', " + sha256_hex("other") + " in '" + other_seed + ":1': not one batch\n");
  const std::string hyper = run_shard("2", {"--hyperparameters", "{}"}, "fields-2-hyper.jsonl");
  EXPECT_EQ(run_host({"summarize", first, hyper}).err,
            "vorn-host summarize: the lines of '" + file_name(retired_plugin()) +
                "' differ in hyperparameters: null in '" + first + ":1', {} in '" + hyper + ":1': not one batch\n");

  // A copy of the plug-in in another folder, run by another path: the same
  // plug-in, so the shards merge.
  const std::string copy =
      write_temp_file("elsewhere/" + file_name(retired_plugin()), read_whole_file(retired_plugin()));
  std::vector<std::string> moved = shard;
  moved[1] = copy;
  moved.insert(moved.end(), {"--shard", "2/2", "--seed", "fields"});
  const std::string second = write_temp_file("fields-2-moved.jsonl", run_host(moved).out);
  const HostRun merged = run_host({"summarize", first, second});
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.out.find(file_name(retired_plugin()) + ": 4 rounds"), std::string::npos) << merged.out;
}

// A line keeps the end of what the plug-in wrote on standard error (what a
// crashing plug-in last said), at most 2048 bytes of it.
TEST(HostBench, LinesKeepTheTailOfThePluginsStandardError) {
  const std::string long_report = std::string(3000, 'x') + "\nthe last words before the crash\n";
  const struct {
    std::string written;
    std::string kept;
  } cases[] = {{"a short report\n", "a short report\n"}, {long_report, long_report.substr(long_report.size() - 2048)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written.size());
    const nlohmann::json hyperparameters = {{"write_error", c.written}, {"abort", true}};
    const HostRun run = run_host({"bench", probe_plugin(), "--queries", "3", "--nonces", "1", "--fuel", kPlentyOfFuel,
                                  "--hyperparameters", hyperparameters.dump(), "--ignore-failures"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json line = nlohmann::json::parse(HostRun::lines(run.out).at(0));
    EXPECT_EQ(line["outcome"], "crashed");
    EXPECT_EQ(line["plugin_error_tail"], c.kept);
  }
}

// `plot` draws a batch with the distribution's matplotlib: a PNG image of a
// real size, and an SVG by the file's name.
TEST(HostBench, PlotDrawsABatchAsAPicture) {
  if (run_program({"/usr/bin/python3", "-c", "import matplotlib"}).status != 0)
    GTEST_SKIP() << "no matplotlib for /usr/bin/python3 (Debian: apt-get install python3-matplotlib)";
  if (example_plugin().empty()) GTEST_SKIP() << "the example plug-in is not part of this build";
  const HostRun batch = run_host({"bench", example_plugin(), retired_plugin(), "--queries", "4", "--nonces", "3",
                                  "--jobs", "3", "--fuel", kPlentyOfFuel});
  ASSERT_EQ(batch.status, 0) << batch.err;
  const std::string lines = write_temp_file("plotted.jsonl", batch.out);
  const TempDir dir("vorn-plot");
  const std::string png = (dir.path() / "batch.png").string(), svg = (dir.path() / "batch.svg").string();
  for (const std::string& picture : {png, svg}) {
    const HostRun run = run_host({"plot", lines, "-o", picture});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  const std::string image = read_whole_file(png);
  ASSERT_GT(image.size(), 24u);
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(image.substr(12, 4), "IHDR");
  const auto big_endian = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(image[at])) << 24 | std::uint32_t(std::uint8_t(image[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(image[at + 2])) << 8 | std::uint32_t(std::uint8_t(image[at + 3]));
  };
  EXPECT_GE(big_endian(16), 400u);  // width
  EXPECT_GE(big_endian(20), 200u);  // height
  EXPECT_GT(image.size(), 10000u) << "an image of that size with almost nothing drawn";
  EXPECT_NE(read_whole_file(svg).find("<svg"), std::string::npos);
  // A batch with no rounds draws nothing and says so.
  const HostRun empty = run_host({"plot", write_temp_file("no-rounds.jsonl", ""), "-o", png + ".empty.png"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "vorn-host plot: the files hold no rounds\n");
  EXPECT_FALSE(std::filesystem::exists(png + ".empty.png"));
}

// Shards that all failed before their first round leave empty files: the
// summarize job after them says so and leaves no empty export behind.
TEST(HostBench, SummarizingShardsThatAllFailedWritesNoExports) {
  const TempDir dir("vorn-failed-shards");
  const std::string first = (dir.path() / "shard-1.jsonl").string(), second = (dir.path() / "shard-2.jsonl").string();
  std::ofstream(first).flush();
  std::ofstream(second).flush();
  const std::string json = (dir.path() / "summary.json").string(), markdown = (dir.path() / "summary.md").string();
  const HostRun run = run_host({"summarize", first, second, "--export-json", json, "--export-markdown", markdown});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "vorn-host summarize: '" + first + "', '" + second +
                         "' hold no rounds: nothing to summarize (a shard that failed before its first round writes "
                         "none)\n");
  EXPECT_FALSE(std::filesystem::exists(json));
  EXPECT_FALSE(std::filesystem::exists(markdown));
}

// One plug-in given twice, by the same path or by another, would count its
// rounds twice; two plug-ins of one name cannot be told apart.
TEST(HostBench, TheSamePluginTwiceIsRefused) {
  const std::string plugin = retired_plugin();
  const std::string copy = write_temp_file("twice/copy.so", read_whole_file(plugin));
  const std::string other_folder = write_temp_file("twice/other/" + file_name(plugin), read_whole_file(probe_plugin()));
  const struct {
    std::vector<std::string> plugins;
    std::string message;
  } cases[] = {
      {{plugin, plugin},
       "vorn-host bench: '" + plugin + "' and '" + plugin +
           "' are the same plug-in (the same file content) with the same hyperparameters: its rounds would count "
           "twice\n"},
      {{plugin, copy},
       "vorn-host bench: '" + plugin + "' and '" + copy +
           "' are the same plug-in (the same file content) with the same hyperparameters: its rounds would count "
           "twice\n"},
      {{plugin, other_folder},
       "vorn-host bench: two plug-ins are named '" + file_name(plugin) +
           "': name each one, NAME=PATH (see vorn-host bench --help)\n"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.plugins.back());
    std::vector<std::string> args{"bench"};
    args.insert(args.end(), bad.plugins.begin(), bad.plugins.end());
    args.insert(args.end(), {"--queries", "3", "--nonces", "2"});
    const HostRun run = run_host(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(run.err, bad.message);
  }
  // Named apart and given different hyperparameters, one file is two plug-ins.
  const HostRun two = run_host({"bench", "plain=" + plugin, "tuned=" + plugin, "--hyperparameters-of",
                                "tuned={\"x\": 1}", "--queries", "3", "--nonces", "2"});
  EXPECT_EQ(two.status, 0) << two.err;
  const std::vector<std::string> lines = HostRun::lines(two.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["hyperparameters"], nullptr);
  EXPECT_EQ(nlohmann::json::parse(lines[3])["plugin_name"], "tuned");
  EXPECT_EQ(nlohmann::json::parse(lines[3])["hyperparameters"], "{\"x\": 1}");
}

// Workers share the machine: under a mask of four CPUs each round's
// software GPU gets four CPUs divided by --jobs (rounded up), unless the
// operator set SOFTGPU_THREADS. The probe reports what its process was given.
TEST(HostBench, EachWorkersSoftwareGpuGetsItsShareOfTheAffinityMask) {
  if (run_program({"taskset", "-c", "0-3", "true"}).status != 0) GTEST_SKIP() << "no CPUs 0 to 3 to run on";
  const struct {
    const char* jobs;
    const char* operator_threads;  // empty: not set
    const char* expected;
  } cases[] = {{"1", "", "4"}, {"2", "", "2"}, {"3", "", "2"}, {"8", "", "1"}, {"2", "3", "3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("jobs ") + c.jobs + ", SOFTGPU_THREADS '" + c.operator_threads + "'");
    const HostRun run = run_program(
        {"taskset", "-c", "0-3", VORN_HOST_EXECUTABLE, "bench", probe_plugin(), "--queries", "3", "--nonces", "2",
         "--jobs", c.jobs, "--hyperparameters", R"({"report_variable": "SOFTGPU_THREADS"})"},
        HostEnvironment{{}, {{"SOFTGPU_THREADS", c.operator_threads}}});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& line : HostRun::lines(run.out))
      EXPECT_EQ(nlohmann::json::parse(line)["error"], std::string("SOFTGPU_THREADS=") + c.expected);
  }
}

// An interrupted batch keeps what it did: standard output and the export
// hold every completed round, standard error their summary, and --resume
// runs only the rest, so that the two runs' lines are the whole batch's.
TEST(HostBench, AnInterruptedBatchKeepsItsRoundsAndResumes) {
  const TempDir dir("vorn-resume");
  const std::string out = (dir.path() / "part.jsonl").string(), exported = (dir.path() / "part.json").string();
  const std::vector<std::string> batch{"bench",
                                       probe_plugin(),
                                       "--queries",
                                       "3",
                                       "--nonces",
                                       "12",
                                       "--jobs",
                                       "2",
                                       "--fuel",
                                       kPlentyOfFuel,
                                       "--hyperparameters",
                                       R"({"allocate_bytes": 16, "hold_milliseconds": 250})"};
  // SIGINT once two lines are out (bounded: the batch takes 1.5 s at least).
  std::vector<std::string> interrupted{
      "/bin/sh",
      "-c",
      "out=$1 export=$2; shift 2; \"$@\" --export-json \"$export\" >\"$out\" 2>\"$out.err\" & "
      "pid=$!; for i in $(seq 600); do "
      "[ \"$(wc -l <\"$out\")\" -ge 2 ] && break; sleep 0.05; done; "
      "kill -INT $pid; wait $pid",
      "sh",
      out,
      exported,
      VORN_HOST_EXECUTABLE};
  interrupted.insert(interrupted.end(), batch.begin(), batch.end());
  const HostRun stopped = run_program(interrupted);
  EXPECT_EQ(stopped.status, 130);
  const std::vector<std::string> kept = HostRun::lines(read_whole_file(out));
  ASSERT_GE(kept.size(), 2u);
  ASSERT_LT(kept.size(), 12u) << "the batch ended before the signal";
  const std::string err = read_whole_file(out + ".err");
  EXPECT_NE(err.find("interrupted by signal 2: the summary of the " + std::to_string(kept.size()) +
                     " completed rounds (bench ... --resume FILE runs the rest)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(file_name(probe_plugin()) + ": " + std::to_string(kept.size()) + " rounds"), std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("vorn-host bench: interrupted by signal 2\n")) << err;
  EXPECT_EQ(nlohmann::json::parse(read_whole_file(exported))["rounds"].size(), kept.size());

  std::vector<std::string> resume = batch;
  resume.insert(resume.end(), {"--resume", out});
  const HostRun rest = run_host(resume);
  ASSERT_EQ(rest.status, 0) << rest.err;
  EXPECT_EQ(HostRun::lines(rest.out).size(), 12u - kept.size());
  EXPECT_NE(rest.err.find(file_name(probe_plugin()) + ": 12 rounds"), std::string::npos) << rest.err;
  const std::string rest_file = write_temp_file("resumed-rest.jsonl", rest.out);
  const std::string merged_path = write_temp_file("resumed.json", "");
  const HostRun merged = run_host({"summarize", out, rest_file, "--export-json", merged_path});
  ASSERT_EQ(merged.status, 0) << merged.err;
  const HostRun whole = run_host(batch);
  ASSERT_EQ(whole.status, 0) << whole.err;
  nlohmann::json whole_rounds = nlohmann::json::array();
  for (const std::string& line : HostRun::lines(whole.out)) whole_rounds.push_back(nlohmann::json::parse(line));
  EXPECT_EQ(untimed_rounds(nlohmann::json::parse(read_whole_file(merged_path))["rounds"]),
            untimed_rounds(whole_rounds));

  // The lines of another batch are not resumed.
  std::vector<std::string> other = resume;
  other[3] = "5";  // --queries
  const HostRun refused = run_host(other);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "vorn-host bench: --resume: " + out +
                             ":1: not a round of this batch: track: num_queries=3 there, num_queries=5 in this run\n");
}

// Whether `program` is on PATH.
bool on_path(const std::string& program) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// The processes whose command line names `text`.
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = read_whole_file(entry.path() / "cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.find(text) != std::string::npos) found.push_back(pid + ": " + command);
  }
  return found;
}

// The README's Slurm recipe, its own text, on a real one-node Slurm cluster
// started for the test, in an empty folder: the bench shards as the array's
// tasks (some of them empty), summarize as a job after them, and the merged
// summary that of the unsharded batch. The cluster runs in a PID namespace of
// its own, so its end stops every daemon and job step.
TEST(HostBench, TheReadmesSlurmRecipeGivesTheUnshardedSummary) {
  if (::getuid() != 0) GTEST_SKIP() << "a one-node Slurm cluster needs root: slurmd runs job steps as their user";
  for (const char* program : {"munged", "munge", "slurmctld", "slurmd", "sbatch", "squeue", "sinfo", "scontrol"})
    if (!on_path(program))
      GTEST_SKIP() << "Slurm cannot start: no " << program
                   << " on PATH (Debian: apt-get install slurmctld slurmd slurm-client munge)";
  if (run_program({"unshare", "--pid", "--mount-proc", "--fork", "true"}).status != 0)
    GTEST_SKIP() << "Slurm cannot start: no PID namespace to hold the cluster (unshare --pid)";

  // The recipe: the README's indented block between its two markers.
  const std::string readme = read_whole_file(VORN_SOURCE_DIR "/README.md");
  const std::size_t begin = readme.find("<!-- slurm-recipe");
  const std::size_t end = readme.find("<!-- end of slurm-recipe -->");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::istringstream block(readme.substr(begin, end - begin));
  std::string recipe;
  for (std::string line; std::getline(block, line);)
    if (line.starts_with("    ")) recipe += line.substr(4) + "\n";
  // Only the plug-in and the batch's size are the test's own.
  const auto replace = [&](const std::string& from, const std::string& to) {
    const std::size_t at = recipe.find(from);
    ASSERT_NE(at, std::string::npos) << from << " is not in the recipe:\n" << recipe;
    recipe.replace(at, from.size(), to);
  };
  replace("plugin.so", "'" + retired_plugin() + "'");
  replace("--queries 10000 --nonces 800", "--queries 3 --nonces 5");

  // munged wants everyone to be able to search the path of its socket.
  const TempDir temp("vorn-slurm");
  std::filesystem::permissions(temp.path(), std::filesystem::perms(0755));
  const auto dir = [&](const std::string& name) { return (temp.path() / name).string(); };
  std::filesystem::create_directories(dir("bin"));
  std::filesystem::create_symlink(VORN_HOST_EXECUTABLE, dir("bin/vorn-host"));
  // vorn-host on PATH, as an installed host is; the jobs inherit it.
  std::ofstream(dir("submit.sh")) << "export PATH='" << dir("bin") << "':\"$PATH\"\n" << recipe;
  // The script bounds its own waits; the timeout only guards against a hung command.
  const HostRun cluster =
      run_program({"timeout", "--signal=KILL", "180", "unshare", "--pid", "--mount-proc", "--fork", "--kill-child",
                   VORN_SLURM_ONE_NODE_SCRIPT, temp.path().string(), dir("submit.sh")});
  EXPECT_EQ(processes_naming(temp.path().string()), std::vector<std::string>{}) << "left running";
  ASSERT_EQ(cluster.status, 0) << cluster.out << cluster.err << read_whole_file(dir("logs/summarize.out"));
  std::string states;
  for (int task = 1; task <= 8; ++task) states += "1_" + std::to_string(task) + " COMPLETED\n";
  EXPECT_EQ(cluster.out, states + "2 COMPLETED\n");

  const nlohmann::json merged = nlohmann::json::parse(read_whole_file(dir("summary.json")));
  const std::string whole_path = write_temp_file("recipe-whole.json", "");
  const HostRun whole = run_host({"bench", retired_plugin(), "--queries", "3", "--nonces", "5", "--seed", "campaign-1",
                                  "--jobs", "4", "--export-json", whole_path});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const nlohmann::json unsharded = nlohmann::json::parse(read_whole_file(whole_path));
  EXPECT_EQ(untimed_summary(merged), untimed_summary(unsharded));
  EXPECT_EQ(untimed_rounds(merged["rounds"]), untimed_rounds(unsharded["rounds"]));
  EXPECT_NE(read_whole_file(dir("summary.md")).find("| plug-in | nonce |"), std::string::npos);
}

}  // namespace
}  // namespace vorn::host::testing
