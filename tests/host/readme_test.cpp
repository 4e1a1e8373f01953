// The README shows what the tool prints: its sample report has the lines of
// a real report of the shipped plug-in, in order, with the numbers and paths
// that depend on the build and the machine masked.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "host_process.h"

namespace vorn::host::testing {
namespace {

// The indented block of the README between `<!-- NAME` and `<!-- end of NAME -->`.
std::string readme_block(const std::string& name) {
  const std::string readme = read_whole_file(VORN_SOURCE_DIR "/README.md");
  const std::size_t begin = readme.find("<!-- " + name);
  const std::size_t end = readme.find("<!-- end of " + name + " -->");
  if (begin == std::string::npos || end == std::string::npos) return {};
  std::istringstream block(readme.substr(begin, end - begin));
  std::string text;
  std::getline(block, text);  // the marker
  text.clear();
  for (std::string line; std::getline(block, line);)
    if (line.starts_with("    ") || line.empty()) text += (line.empty() ? "" : line.substr(4)) + "\n";
  // Without the blank lines around the block.
  const std::size_t first = text.find_first_not_of('\n'), last = text.find_last_not_of('\n');
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1) + "\n";
}

// Each line with its numbers as '#' and the values of path lines dropped.
std::vector<std::string> shape(const std::string& report) {
  std::vector<std::string> lines;
  for (std::string line : HostRun::lines(report)) {
    if (line.find('/') != std::string::npos) line = line.substr(0, line.find(' '));
    lines.push_back(std::regex_replace(line, std::regex("-?[0-9]+(\\.[0-9]+)?"), "#"));
  }
  return lines;
}

TEST(HostReadme, TheSampleReportIsTheToolsReport) {
  const std::string sample = readme_block("sample-report");
  ASSERT_FALSE(sample.empty()) << "no sample-report block in README.md";
  const HostRun run = run_host({"run", retired_plugin(), "--queries", "1000", "--baseline"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(shape(sample), shape(run.out)) << "README.md's sample report:\n" << sample << "\nthe tool's:\n" << run.out;
  // What does not depend on the build: the instance, the outcome, the baseline.
  for (const char* part :
       {"seed      5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9\n", "track     num_queries=1000\n",
        "outcome   error: This algorithm is no longer compatible.\n"})
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  // (The first "baseline" line is the score of the exact solution; the last, its phase's time.)
  bool baseline_seen = false;
  for (const std::string& line : HostRun::lines(sample)) {
    const bool baseline = line.starts_with("baseline  ") && !baseline_seen;
    baseline_seen = baseline_seen || baseline;
    if (baseline || line.starts_with("device memory peak"))
      EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vorn::host::testing
