#pragma once
// Comparisons of plug-ins (and of two saved batches) on what their
// successful rounds measured: the solver call's time, fuel, device fuel and
// score. A ratio is of means, with its uncertainty from the standard errors
// of the two means; a plug-in without successful rounds gets no ratio.
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn::host {

// The figures compared, each summarized over a plug-in's successful rounds.
struct ComparedFigure {
  const char* key;    // the line's key
  const char* label;  // as printed
  bool lower_is_better;
};
inline constexpr ComparedFigure kComparedFigures[] = {{"call_seconds", "call time", true},
                                                      {"fuel_used", "fuel used", true},
                                                      {"device_fuel_total", "device fuel", true},
                                                      {"score", "score", true}};

// The plug-in's name of a line, summary or comparison, with "(unpoliced)"
// after it when it was built without the metering policy.
std::string plugin_label(const nlohmann::json& record);
std::string plugin_label(const std::string& name, bool unpoliced);

// `other`'s figures as ratios to `reference`'s (two summaries of
// summarize_rounds): {"plugin", "reference", "figures": {KEY: {"ratio",
// "uncertainty"} or null}, "no_comparison": why not, or null, "unpoliced"
// and "reference_unpoliced": whether either was built without the metering
// policy}.
nlohmann::json compare_summaries(const nlohmann::json& reference, const nlohmann::json& other);

// Every plug-in after the first against the first.
nlohmann::json compare_to_first(const nlohmann::json& summaries);

// "2.31 ± 0.08 times faster" (a call time), "1.20 ± 0.01 times" (others).
std::string ratio_text(const nlohmann::json& figure, bool time);

// Under `heading` ("compared with NAME"), one line per comparison.
void write_comparison_text(std::ostream& out, const nlohmann::json& comparisons, const std::string& heading);
void write_comparison_markdown(std::ostream& out, const nlohmann::json& comparisons);

// `vorn-host compare OLD NEW`: each plug-in of both batches, NEW against
// OLD; a figure regressed when NEW's ratio exceeds 1 + threshold (the
// figures are all lower-is-better). {"comparisons": [...], "regressions":
// ["NAME: call time 1.31 ± 0.02 times OLD's", ...]}.
nlohmann::json compare_batches(const nlohmann::json& old_summaries, const nlohmann::json& new_summaries,
                               double threshold);

}  // namespace vorn::host
