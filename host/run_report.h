#pragma once
// The report of one round, for people (text) and for machines (JSON; the
// schema is documented in the README).
#include <ostream>
#include <string>
#include <string_view>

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

// What a report says of a plug-in built without the metering policy.
inline constexpr std::string_view kUnpolicedText =
    "unpoliced: built without the metering policy (UNPOLICED); its metered code was not checked for escapes";

nlohmann::json report_to_json(const RoundHeader& header, const RunReport& report);
void write_report_text(std::ostream& out, const RoundHeader& header, const RunReport& report);

}  // namespace vorn::host
