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
  unsigned char digest[32];
  SHA256(input, sizeof input, digest);
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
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
  EXPECT_NE(run.err.find("out of fuel                      3"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("minimum"), std::string::npos);
  EXPECT_EQ(run.err.find("\r"), std::string::npos);  // no progress bar when standard error is not a terminal
}

}  // namespace
}  // namespace vorn::host::testing
