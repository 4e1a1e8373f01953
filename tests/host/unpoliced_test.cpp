// A plug-in built without the metering policy (UNPOLICED) is marked so in
// every report the host makes of it: the round's text and JSON, bench lines,
// summaries, exports and comparisons; a policed plug-in of the same source
// is not.
#include <gtest/gtest.h>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

// The example's solver built UNPOLICED; it runs on the example's own module,
// which holds its kernel.
const std::string kUnpoliced = VORN_UNPOLICED_PLUGIN;
const std::string kExampleModule = VORN_EXAMPLE_MODULE;

TEST(HostUnpoliced, TheRoundsReportSaysSoInTextAndJson) {
  const std::string policy_line =
      "policy    unpoliced: built without the metering policy (UNPOLICED); its metered code was not checked for "
      "escapes\n";
  for (const auto& [plugin, unpoliced] : {std::pair{kUnpoliced, true}, std::pair{example_plugin(), false}}) {
    SCOPED_TRACE(plugin);
    const std::vector<std::string> round{"run", plugin, "--queries", "10", "--module", kExampleModule};
    const HostRun text = run_host(round);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find(policy_line) != std::string::npos, unpoliced) << text.out;
    std::vector<std::string> json_round = round;
    json_round.push_back("--json");
    const HostRun json = run_host(json_round);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.json()["outcome"], "success");
    EXPECT_EQ(json.json()["unpoliced"], unpoliced);
  }
}

TEST(HostUnpoliced, BenchLinesSummariesExportsAndComparisonsCarryIt) {
  const std::string json_path = write_temp_file("unpoliced.json", "");
  const std::string markdown_path = write_temp_file("unpoliced.md", "");
  const HostRun bench =
      run_host({"bench", "policed=" + example_plugin(), "free=" + kUnpoliced, "--queries", "10", "--nonces", "2",
                "--module", kExampleModule, "--export-json", json_path, "--export-markdown", markdown_path});
  ASSERT_EQ(bench.status, 0) << bench.err;
  const std::vector<std::string> lines = HostRun::lines(bench.out);
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& text : lines) {
    const nlohmann::json line = nlohmann::json::parse(text);
    EXPECT_EQ(line["unpoliced"], line["plugin_name"] == "free") << text;
  }
  EXPECT_NE(bench.err.find("\npoliced: 2 rounds\n"), std::string::npos) << bench.err;
  EXPECT_NE(bench.err.find("\nfree (unpoliced): 2 rounds\n"), std::string::npos) << bench.err;
  EXPECT_NE(bench.err.find("\n  free (unpoliced): call time "), std::string::npos) << bench.err;

  const nlohmann::json exported = nlohmann::json::parse(read_whole_file(json_path));
  EXPECT_EQ(exported["summary"][0]["unpoliced"], false);
  EXPECT_EQ(exported["summary"][1]["unpoliced"], true);
  EXPECT_EQ(exported["comparison"][0]["unpoliced"], true);
  EXPECT_EQ(exported["comparison"][0]["reference_unpoliced"], false);
  const std::string markdown = read_whole_file(markdown_path);
  EXPECT_NE(markdown.find("\n## free (unpoliced)\n"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("\n| free (unpoliced) |"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("\n| " + kUnpoliced + " (unpoliced) | 0 |"), std::string::npos) << markdown;

  // The saved lines: summarized again, and compared with themselves.
  const std::string saved = write_temp_file("unpoliced.jsonl", bench.out);
  const HostRun summarized = run_host({"summarize", saved});
  ASSERT_EQ(summarized.status, 0) << summarized.err;
  EXPECT_NE(summarized.out.find("\nfree (unpoliced): 2 rounds\n"), std::string::npos) << summarized.out;
  const HostRun compared = run_host({"compare", saved, json_path, "--json"});
  ASSERT_EQ(compared.status, 0) << compared.err;
  const nlohmann::json comparisons = compared.json()["comparisons"];
  ASSERT_EQ(comparisons.size(), 2u) << compared.out;
  for (const nlohmann::json& comparison : comparisons) {
    const bool free = comparison["plugin"] == "free";
    EXPECT_EQ(comparison["unpoliced"], free) << comparison.dump();
    EXPECT_EQ(comparison["reference_unpoliced"], free) << comparison.dump();
  }
  const HostRun compared_text = run_host({"compare", saved, json_path});
  EXPECT_NE(compared_text.out.find("\n  free (unpoliced) against OLD free (unpoliced): "), std::string::npos)
      << compared_text.out;
}

}  // namespace
}  // namespace vorn::host::testing
