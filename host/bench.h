#pragma once
// `bench`: many rounds of one track, one per nonce, each on an instance whose
// seed is derived from the master seed and the nonce. Rounds run in parallel
// worker processes; results go to standard output as one JSON line per nonce
// in nonce order, so the outputs of the shards of a batch concatenate to the
// output of the whole batch.
//
// A worker sends its one line to the parent as one framed record
// (event_frames.h); the parent takes it only when the worker ended with
// status 0 and the line is for the worker's nonce and seed, with known keys
// of the right types. Anything else becomes a host failure line.
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "challenges/vector_search/challenge.h"
#include "host/arguments.h"
#include "host/progress_bar.h"
#include "host/round_line.h"
#include "host/run_pipeline.h"
#include "host/run_report.h"

namespace vorn::host {

struct BenchOptions {
  RunOptions round;  // its seed is the master seed
  RoundHeader header;
  std::uint64_t nonces = 1;
  unsigned jobs = 1;
  Shard shard;
  // Runs every nonce a second time, in a worker of its own (fresh processes:
  // a new round child loads the plug-in anew), and adds to its line what the
  // two runs did differently: "verify": {"differences": [...]}. A plug-in that
  // does not repeat itself is a finding about the plug-in, not a failure.
  bool verify = false;
  // What made the lines (bench_identity.h): added by the parent to every
  // line, the worker's and the host failure's alike.
  nlohmann::json identity = nlohmann::json::object();
  // Each nonce's round runs this many times; its line keeps the median call time.
  unsigned runs = 1;
  // Nonces already done (bench --resume): neither run nor printed.
  std::set<std::uint64_t> done;
};

// On the software GPU each worker's round gets its share of the CPUs the
// host may use (its affinity mask divided by `jobs`, rounded up) as
// SOFTGPU_THREADS, so that `jobs` rounds at once do not each start a thread
// per CPU; a SOFTGPU_THREADS the operator set is left as it is. Returns the
// threads each round's software GPU runs.
unsigned share_cpus_among_workers(unsigned jobs);

// How many of `lines` differed when run again (bench --verify).
std::size_t rounds_that_differed(const std::vector<RoundLine>& lines);

// SHA-256 of the master seed followed by the nonce as 8 little-endian bytes.
vector_search::Seed nonce_seed(const vector_search::Seed& master, std::uint64_t nonce);

// The nonces of one shard: [first, last). Shards cover the batch in order.
struct NonceRange {
  std::uint64_t first;
  std::uint64_t last;
};
NonceRange shard_range(std::uint64_t nonces, const Shard& shard);

// `line` as a worker's line for `nonce` and `seed_hex`. Errors: why it is not one.
Outcome<RoundLine> worker_line(const nlohmann::json& line, std::uint64_t nonce, std::string_view seed_hex);

struct BenchRun {
  std::vector<RoundLine> lines;              // in nonce order; a round the host could not hold: host_failure
  std::optional<int> interrupted_by;         // the signal that interrupted the host (its workers are ended first)
  std::optional<std::string> write_failure;  // a line could not be written to standard output: the batch ended
  std::optional<std::string> failure;  // the host could not wait for its workers: they were ended, the batch failed
};

// Runs the shard's rounds and writes each one's line to standard output, in
// nonce order, as soon as it and all before it are done. When interrupted,
// the rounds that completed out of order are written too (so that the
// output holds every completed round, for --resume), and returned with the
// others.
BenchRun run_bench(const BenchOptions& options, ProgressBar& progress);

}  // namespace vorn::host
