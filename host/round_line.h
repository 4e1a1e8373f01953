#pragma once
// One line of bench's output: the round of one nonce, as the worker that ran
// it sends it, as bench writes it, and as summarize, --resume, compare and
// the exports read it again.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_object.h"
#include "host/round_outcome.h"

namespace vorn::host {

// What a deterministic plug-in must repeat when its round runs again (bench
// --verify) beyond the line's own figures; only a worker sends it.
struct ReplayRecord {
  nlohmann::json counters;  // the counters after the call (counters.h), null when it never returned
  std::optional<std::uint64_t> device_fuel_total;
  std::optional<std::uint64_t> device_fuel_signature;
  std::string solutions_sha256;
};

// What a round measured. A line of a round the host could not hold at all
// has none of it.
struct RoundFigures {
  std::optional<std::string> outcome_detail;
  std::optional<std::int64_t> exit_status;
  std::optional<std::int64_t> signal;
  std::optional<std::uint64_t> exhaustion_signature;
  std::optional<std::int64_t> fuel_used;
  std::optional<std::uint64_t> device_fuel_total;
  std::optional<std::uint64_t> device_fuel_signature;
  std::optional<std::uint64_t> outside_launches;
  std::optional<std::uint64_t> device_memory_peak;
  std::uint64_t solutions_saved = 0;
  std::optional<double> score;
  std::optional<double> baseline;
  double seconds = 0;  // every phase together
  std::map<std::string, double> phases;
  std::optional<double> call_seconds;  // the solver call's own time, what comparisons are made on
  std::string plugin_error_tail;       // the end of what the plug-in wrote on standard error
};

struct RoundLine {
  std::string plugin;
  std::uint64_t nonce = 0;
  std::string seed;  // the nonce's seed, as hex
  std::string track;
  RoundOutcome outcome = RoundOutcome::host_failure;
  std::optional<std::string> error;
  std::optional<RoundFigures> figures;
  std::optional<ReplayRecord> replay;
  // bench --verify: what the nonce's second run did differently ("verify": {"differences": [...]}).
  std::optional<std::vector<std::string>> differences;
  // Added by the parent: the batch's size and what made the line
  // (bench_identity.h), written among the line's own keys.
  nlohmann::json made_by = nlohmann::json::object();

  // The key summarize groups lines by: the plug-in's name (older lines: its path).
  std::string plugin_key() const;
  bool unpoliced() const { return made_by.value("unpoliced", false); }
};

void to_json(nlohmann::json& json, const RoundLine& line);

// What a line is read from.
enum class LineSource {
  worker,  // a worker's own line: no key beyond the round's own
  output,  // bench's output or an export: other keys are what made the line
};
// A line as bench writes it: every key of the round there with a value of
// its type (null where it may be); a round the host could not hold may lack
// all but its nonce and seed. Errors: why it is not such a line ("the line
// has no fuel_used").
Outcome<RoundLine> read_round_line(const nlohmann::json& json, LineSource source);

}  // namespace vorn::host
