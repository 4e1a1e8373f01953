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
  // Any other text is hashed, and the report shows the bytes used.
  EXPECT_EQ(hashed["seed"], "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8");
  // Text of hexadecimal digits that is not exactly 64 of them is text like
  // any other: "0" is the default seed, "42" is the SHA-256 of "42".
  const HostRun defaulted = run_host({"generate", "--queries", "3", "--json"});
  ASSERT_EQ(defaulted.status, 0) << defaulted.err;
  EXPECT_EQ(generated("0", "3"), defaulted.json());
  EXPECT_EQ(generated("0", "3")["seed"], sha256_hex("0"));
  for (const std::string& text : {std::string("42"), hex.substr(1), hex + "0", "0x" + hex})
    EXPECT_EQ(generated(text, "3")["seed"], sha256_hex(text)) << text;
}

// What Python reads: database.npy and queries.npy hold the same bytes the
// checksums cover, and instance.json is what --json prints.
TEST(HostGenerate, OutWritesNumPyFilesAndTheInstanceDescription) {
  const std::string dir = write_temp_file("instance_out/.keep", "");
  const std::string folder = dir.substr(0, dir.rfind('/'));
  const HostRun run = run_host({"generate", "--seed", "alpha", "--queries", "7", "--out", folder, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json description = run.json();
  EXPECT_EQ(description, generated("alpha", "7"));
  EXPECT_EQ(nlohmann::json::parse(read_whole_file(folder + "/instance.json")), description);
  const std::string database = read_whole_file(folder + "/database.npy");
  ASSERT_TRUE(database.starts_with("\x93NUMPY\x01\x00")) << database.substr(0, 16);
  const std::size_t header =
      10 + static_cast<unsigned char>(database[8]) + 256 * static_cast<unsigned char>(database[9]);
  EXPECT_EQ(header % 64, 0u);
  EXPECT_NE(database.find("'descr': '<f4', 'fortran_order': False, 'shape': (700, 250)"), std::string::npos);
  EXPECT_EQ(database.size(), header + 700u * 250u * 4u);
  EXPECT_EQ(sha256_hex(database.substr(header)), description["database_sha256"]);

  // numpy, where it is installed, reads them as float32 matrices with the same bytes.
  const HostRun numpy =
      run_program({"/usr/bin/python3", "-c",
                   "import hashlib, sys, numpy\n"
                   "d = numpy.load(sys.argv[1] + '/database.npy'); q = numpy.load(sys.argv[1] + '/queries.npy')\n"
                   "print(d.dtype, d.shape, q.shape, hashlib.sha256(d.tobytes()).hexdigest(), "
                   "hashlib.sha256(q.tobytes()).hexdigest())",
                   folder});
  if (numpy.status != 0) GTEST_SKIP() << "numpy is not available: " << numpy.err;
  EXPECT_EQ(numpy.out, "float32 (700, 250) (7, 250) " + description["database_sha256"].get<std::string>() + " " +
                           description["queries_sha256"].get<std::string>() + "\n");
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

// Surrounding whitespace (a file's final line feed, what `jq -r` prints) is
// not part of the text.
TEST_F(HostEvaluate, GoodSolutionInlineFromFileAndFromStandardInput) {
  for (const HostRun& run :
       {evaluate(solution), evaluate(" " + solution + "\t"), evaluate("@" + write_temp_file("solution.txt", solution)),
        evaluate("@" + write_temp_file("solution_newline.txt", solution + "\n")),
        evaluate("-", HostEnvironment{solution, {}}), evaluate("-", HostEnvironment{"\r\n" + solution + "\r\n", {}})}) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_line);
  }
}

// The positions of the zero solution (all 0) as a NumPy index file, in the
// widths NumPy writes; a negative position or a damaged file is invalid.
TEST_F(HostEvaluate, IndexFilesInNumPyFormatAndJsonVerdicts) {
  const auto npy = [](const std::string& descr, std::size_t width, std::size_t count, std::uint8_t fill) {
    std::string header =
        "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + std::to_string(count) + ",), }";
    header.append(63 - (10 + header.size()) % 64, ' ');
    header += '\n';
    std::string file = std::string("\x93NUMPY\x01\x00", 8) + char(header.size()) + char(0) + header;
    return file + std::string(width * count, char(fill));
  };
  for (const auto& [descr, width] : {std::pair{"<u4", 4}, {"<i4", 4}, {"<u8", 8}, {"<i8", 8}}) {
    SCOPED_TRACE(descr);
    const HostRun run = evaluate("@" + write_temp_file(std::string("zeros") + descr + ".npy", npy(descr, width, 6, 0)));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_line);
  }
  const HostRun json = run_host({"evaluate", "--seed", "evaluate", "--queries", "6", "--json", solution});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.json()["valid"], true);
  char distance[64];
  std::snprintf(distance, sizeof distance, "average distance %.6f\n", json.json()["average_distance"].get<double>());
  EXPECT_EQ(distance, expected_line);

  // The zero solution with its fifth position at the first index past the
  // database (6 queries: 600 vectors).
  std::string past_the_end = npy("<u4", 4, 6, 0);
  past_the_end[past_the_end.size() - 8] = char(600 & 0xff);
  past_the_end[past_the_end.size() - 7] = char(600 >> 8);
  const struct {
    std::string file;
    std::string reason;
  } invalid[] = {
      {past_the_end, "Invalid index in solution: index 4 of the solution is 600, outside 0..599"},
      {npy("<u8", 8, 6, 0xff),
       "Invalid index in solution: index 0 of the solution is 18446744073709551615, outside 0..599"},
      {npy("<i8", 8, 6, 0xff), "the index file: value 0 is negative"},
      {npy("<f4", 4, 6, 0), "the index file: expected a little-endian integer array (uint32, int32, uint64 or int64)"},
      {npy("<u4", 4, 6, 0).substr(0, npy("<u4", 4, 6, 0).size() - 12),
       "the index file: holds 12 bytes of data, not the 6 values of its shape"},
      {npy("<u4", 4, 5, 0), "Invalid number of indexes. Expected: 6, Actual: 5"},
  };
  for (const auto& bad : invalid) {
    SCOPED_TRACE(bad.reason);
    const HostRun run = evaluate("@" + write_temp_file("bad.npy", bad.file));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vorn-host evaluate: invalid solution: " + bad.reason + "\n");
    const HostRun as_json = run_host(
        {"evaluate", "--seed", "evaluate", "--queries", "6", "--json", "@" + write_temp_file("bad.npy", bad.file)});
    EXPECT_EQ(as_json.status, 1);
    EXPECT_EQ(as_json.json()["error"], bad.reason);
    EXPECT_EQ(as_json.json()["valid"], false);
  }
}

TEST_F(HostEvaluate, CorruptOrMismatchedSolutionIsInvalid) {
  std::string corrupt = solution;
  corrupt[corrupt.size() / 2] = corrupt[corrupt.size() / 2] == 'A' ? 'B' : 'A';
  const HostRun damaged = evaluate(corrupt);
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(damaged.out.empty());
  EXPECT_EQ(HostRun::lines(damaged.err).size(), 1u) << damaged.err;
  EXPECT_TRUE(damaged.err.starts_with("vorn-host evaluate: invalid solution: ")) << damaged.err;

  // Nothing but whitespace (an empty file, an empty pipe) says so.
  const HostRun empty = evaluate("-", HostEnvironment{" \n", {}});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "vorn-host evaluate: invalid solution: the solution text is empty\n");

  const HostRun other_track = run_host({"evaluate", "--seed", "evaluate", "--queries", "7", solution});
  EXPECT_EQ(other_track.status, 1);
  EXPECT_EQ(other_track.err,
            "vorn-host evaluate: invalid solution: Invalid number of indexes. Expected: 7, Actual: 6\n");
}

}  // namespace
}  // namespace vorn::host::testing
