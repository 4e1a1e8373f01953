#pragma once
// What a batch of rounds amounts to: per plug-in, how many rounds ended how,
// and fuel used, score, baseline and time as count, minimum, median, mean,
// standard deviation and maximum; beside it, with several plug-ins, each
// one's means as ratios to the first one's. The same lines give the same
// summary whatever their order, so the merged outputs of the shards of a
// batch summarize exactly as the whole batch does.
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_object.h"
#include "host/round_line.h"

namespace vorn::host {

// `lines` are the per-nonce records of `bench` (each with its "plugin").
// One summary object per plug-in, in the order the plug-ins first appear.
nlohmann::json summarize_rounds(const std::vector<RoundLine>& lines);

void write_summary_text(std::ostream& out, const nlohmann::json& summaries);
// The rounds as a table, then the summary, in Markdown.
void write_summary_markdown(std::ostream& out, const std::vector<RoundLine>& lines, const nlohmann::json& summaries);
// {"rounds": [...], "summary": [...]}.
nlohmann::json summary_export(const std::vector<RoundLine>& lines, const nlohmann::json& summaries);

// The lines of the outputs of several `bench` runs (shards), in the order
// of the whole batch whatever the order of the files; refused when one is
// not a record, or a plug-in's nonce appears twice or one of the batch's
// nonces (0 to the lines' batch_nonces - 1) is not there: a shard is missing.
Outcome<std::vector<RoundLine>> merge_bench_outputs(const std::vector<std::string>& paths);

// The lines of one output of bench as they are (bench --resume), each with
// its FILE:LINE in `origins`. Errors: the file cannot be read, a line is not a round.
Outcome<std::vector<RoundLine>> read_bench_output(const std::string& path, std::vector<std::string>& origins);

}  // namespace vorn::host
