#pragma once
// The report of one round, for people (text) and for machines (JSON; the
// schema is documented in the README).
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "host/run_pipeline.h"

namespace vorn::host {

// What the report says about the round besides the record itself.
struct RoundHeader {
  std::string plugin;
  std::string device;
  std::uint64_t ordinal = 0;
  std::string seed_hex;
  std::string track;
};

nlohmann::json report_to_json(const RoundHeader& header, const RunReport& report);
void write_report_text(std::ostream& out, const RoundHeader& header, const RunReport& report);

}  // namespace vorn::host
