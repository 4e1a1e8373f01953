#pragma once
// The closing table of `bench`: how many rounds ended how, and fuel used,
// time and score as minimum, median and maximum.
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::host {

// `lines` are the per-nonce JSON records.
void write_bench_summary(std::ostream& out, const std::vector<nlohmann::json>& lines);

}  // namespace vorn::host
