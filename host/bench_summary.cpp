#include "host/bench_summary.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "host/bench_comparison.h"
#include "host/bench_identity.h"
#include "host/round_outcome.h"

namespace vorn::host {
namespace {

struct Measure {
  const char* label;
  const char* key;
  int decimals;
};
constexpr Measure kMeasures[] = {
    {"fuel used", "fuel_used", 0}, {"device fuel", "device_fuel_total", 0}, {"score", "score", 6},
    {"baseline", "baseline", 6},   {"call time", "call_seconds", 4},        {"seconds", "seconds", 3}};
constexpr const char* kStatistics[] = {"minimum", "median", "mean", "stddev", "maximum"};

// Computed from the sorted values, so the order of the lines does not matter.
nlohmann::json statistics_of(std::vector<double> values) {
  nlohmann::json stats = {{"count", values.size()}};
  if (values.empty()) {
    for (const char* name : kStatistics) stats[name] = nullptr;
    return stats;
  }
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  double sum = 0;
  for (double value : values) sum += value;
  const double mean = sum / double(n);
  double squares = 0;
  for (double value : values) squares += (value - mean) * (value - mean);
  stats["minimum"] = values.front();
  stats["median"] = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  stats["mean"] = mean;
  stats["stddev"] = n > 1 ? nlohmann::json(std::sqrt(squares / double(n - 1))) : nlohmann::json();
  stats["maximum"] = values.back();
  return stats;
}

std::string cell(const nlohmann::json& value, int decimals) {
  if (value.is_null()) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value.get<double>());
  return text;
}

// The nonces from `first` to `last` not in `seen`, as ranges: "3, 5 to 9".
std::string missing_ranges(const std::set<std::uint64_t>& seen, std::uint64_t first, std::uint64_t last) {
  constexpr std::size_t kShown = 8;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::uint64_t next = first;
  const auto gap_to = [&](std::uint64_t stop) {
    if (next < stop) ranges.emplace_back(next, stop - 1);
  };
  for (auto it = seen.lower_bound(first); it != seen.end() && *it <= last; ++it) {
    gap_to(*it);
    next = *it + 1;
  }
  if (next <= last) ranges.emplace_back(next, last);
  std::string text;
  for (std::size_t i = 0; i < ranges.size() && i < kShown; ++i) {
    const auto [from, to] = ranges[i];
    text += (i ? ", " : "") + std::to_string(from) + (from == to ? "" : " to " + std::to_string(to));
  }
  if (ranges.size() > kShown) text += " and " + std::to_string(ranges.size() - kShown) + " more ranges";
  return text;
}

Outcome<void> read_lines_of(const std::string& path, std::vector<nlohmann::json>& lines,
                            std::vector<std::string>& files) {
  std::ifstream file(path);
  if (!file) return fail(Error("'" + path + "' cannot be opened: " + std::strerror(errno)));
  std::string text;
  for (std::size_t number = 1; std::getline(file, text); ++number) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object() || !line.contains("nonce") || !line["nonce"].is_number_unsigned() ||
        !line.contains("outcome"))
      return fail(Error(path + ":" + std::to_string(number) + ": not a round of bench's output"));
    lines.push_back(std::move(line));
    files.push_back(path + ":" + std::to_string(number));
  }
  if (file.bad()) return fail(Error("'" + path + "' cannot be read"));
  return {};
}

}  // namespace

bool is_failed_round(const nlohmann::json& line) {
  const std::optional<RoundOutcome> outcome = outcome_named(line.value("outcome", std::string()));
  return outcome && is_failed_outcome(*outcome);
}

nlohmann::json summarize_rounds(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> plugins;
  std::map<std::string, std::vector<const nlohmann::json*>> by_plugin;
  for (const nlohmann::json& line : lines) {
    const std::string plugin = plugin_key(line);
    if (!by_plugin.count(plugin)) plugins.push_back(plugin);
    by_plugin[plugin].push_back(&line);
  }
  nlohmann::json summaries = nlohmann::json::array();
  for (const std::string& plugin : plugins) {
    nlohmann::json outcomes = nlohmann::json::object();
    std::size_t failed = 0;
    for (const nlohmann::json* line : by_plugin[plugin]) {
      const std::string outcome = line->value("outcome", std::string("?"));
      outcomes[outcome] = outcomes.value(outcome, 0) + 1;
      failed += is_failed_round(*line);
    }
    nlohmann::json summary = {
        {"plugin", plugin}, {"rounds", by_plugin[plugin].size()}, {"outcomes", outcomes}, {"failed_rounds", failed}};
    summary["plugin_sha256"] = by_plugin[plugin].front()->value("plugin_sha256", nlohmann::json());
    summary["unpoliced"] = std::any_of(by_plugin[plugin].begin(), by_plugin[plugin].end(),
                                       [](const nlohmann::json* line) { return line->value("unpoliced", false); });
    for (const Measure& measure : kMeasures) {
      std::vector<double> values;
      for (const nlohmann::json* line : by_plugin[plugin])
        if (line->contains(measure.key) && (*line)[measure.key].is_number())
          values.push_back((*line)[measure.key].get<double>());
      summary[measure.key] = statistics_of(std::move(values));
    }
    // What comparisons are made on: the figures of the successful rounds.
    summary["successful"] = nlohmann::json::object();
    for (const ComparedFigure& figure : kComparedFigures) {
      std::vector<double> values;
      for (const nlohmann::json* line : by_plugin[plugin])
        if (line->value("outcome", std::string()) == "success" && line->contains(figure.key) &&
            (*line)[figure.key].is_number())
          values.push_back((*line)[figure.key].get<double>());
      summary["successful"][figure.key] = statistics_of(std::move(values));
    }
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

void write_summary_text(std::ostream& out, const nlohmann::json& summaries) {
  char row[256];
  for (const nlohmann::json& summary : summaries) {
    out << "\n" << plugin_label(summary) << ": " << summary["rounds"] << " rounds\n";
    for (const auto& [outcome, count] : summary["outcomes"].items()) {
      std::snprintf(row, sizeof row, "  %-31s%d\n", outcome.c_str(), count.get<int>());
      out << row;
    }
    std::snprintf(row, sizeof row, "  %-12s%8s%18s%18s%18s%18s%18s\n", "", "count", "minimum", "median", "mean",
                  "stddev", "maximum");
    out << row;
    for (const Measure& measure : kMeasures) {
      const nlohmann::json& stats = summary[measure.key];
      std::snprintf(row, sizeof row, "  %-12s%8d", measure.label, stats["count"].get<int>());
      out << row;
      for (const char* name : kStatistics) {
        // A space before each cell, so that a figure wider than its column
        // (an implausible counter, say) never runs into the one before.
        std::snprintf(row, sizeof row, " %17s", cell(stats[name], measure.decimals).c_str());
        out << row;
      }
      out << "\n";
    }
  }
  if (summaries.size() > 1)
    write_comparison_text(out, compare_to_first(summaries), "compared with " + plugin_label(summaries[0]));
}

void write_summary_markdown(std::ostream& out, const std::vector<nlohmann::json>& lines,
                            const nlohmann::json& summaries) {
  const auto text = [](const nlohmann::json& line, const char* key, int decimals) {
    if (!line.contains(key) || line[key].is_null()) return std::string("-");
    if (line[key].is_string()) return line[key].get<std::string>();
    return decimals < 0 ? line[key].dump() : cell(line[key], decimals);
  };
  out << "| plug-in | nonce | outcome | fuel used | device fuel | device signature | score | baseline | seconds |\n"
         "|---|---:|---|---:|---:|---:|---:|---:|---:|\n";
  for (const nlohmann::json& line : lines)
    out << "| " << plugin_label(line) << " | " << text(line, "nonce", -1) << " | " << text(line, "outcome", -1) << " | "
        << text(line, "fuel_used", -1) << " | " << text(line, "device_fuel_total", -1) << " | "
        << text(line, "device_fuel_signature", -1) << " | " << text(line, "score", 6) << " | "
        << text(line, "baseline", 6) << " | " << text(line, "seconds", 3) << " |\n";
  for (const nlohmann::json& summary : summaries) {
    out << "\n## " << plugin_label(summary) << "\n\n" << summary["rounds"] << " rounds:";
    const char* separator = " ";
    for (const auto& [outcome, count] : summary["outcomes"].items()) {
      out << separator << outcome << " " << count;
      separator = ", ";
    }
    out << "\n\n| | count | minimum | median | mean | stddev | maximum |\n|---|---:|---:|---:|---:|---:|---:|\n";
    for (const Measure& measure : kMeasures) {
      const nlohmann::json& stats = summary[measure.key];
      out << "| " << measure.label << " | " << stats["count"];
      for (const char* name : kStatistics) out << " | " << cell(stats[name], measure.decimals);
      out << " |\n";
    }
  }
  write_comparison_markdown(out, compare_to_first(summaries));
}

nlohmann::json summary_export(const std::vector<nlohmann::json>& lines, const nlohmann::json& summaries) {
  return {{"rounds", lines}, {"summary", summaries}, {"comparison", compare_to_first(summaries)}};
}

Outcome<std::vector<nlohmann::json>> read_bench_output(const std::string& path, std::vector<std::string>& origins) {
  std::vector<nlohmann::json> lines;
  VORN_TRY(read_lines_of(path, lines, origins));
  return lines;
}

Outcome<std::vector<nlohmann::json>> merge_bench_outputs(const std::vector<std::string>& paths) {
  std::vector<nlohmann::json> read;
  std::vector<std::string> origins;  // FILE:LINE of each line
  for (const std::string& path : paths) VORN_TRY(read_lines_of(path, read, origins));
  if (read.empty()) {
    std::string names;
    for (const std::string& path : paths) names += (names.empty() ? "'" : ", '") + path + "'";
    return fail(Error(names + (paths.size() == 1 ? " holds" : " hold") +
                      " no rounds: nothing to summarize (a shard that failed before its first round writes none)"));
  }
  std::map<std::string, std::set<std::uint64_t>> nonces;
  for (const nlohmann::json& line : read) {
    const std::string plugin = plugin_key(line);
    const std::uint64_t nonce = line["nonce"].get<std::uint64_t>();
    if (!nonces[plugin].insert(nonce).second)
      return fail(Error("nonce " + std::to_string(nonce) + " of '" + plugin + "' appears twice"));
  }
  // In the order of the whole batch: plug-ins as they first appear, each one's nonces ascending.
  std::map<std::string, std::size_t> order;
  for (const nlohmann::json& line : read) order.emplace(plugin_key(line), order.size());
  std::vector<std::size_t> sorted(read.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    const std::size_t pa = order[plugin_key(read[a])], pb = order[plugin_key(read[b])];
    return pa != pb ? pa < pb : read[a]["nonce"].get<std::uint64_t>() < read[b]["nonce"].get<std::uint64_t>();
  });
  std::vector<nlohmann::json> lines;
  std::vector<std::string> files;
  for (std::size_t index : sorted) {
    lines.push_back(std::move(read[index]));
    files.push_back(std::move(origins[index]));
  }
  // The whole batch's nonces, where the lines tell its size (bench writes it
  // on every line); else those from the first to the last seen.
  // Checked plug-in by plug-in in the order they first appear.
  std::vector<std::string> plugins(order.size());
  for (const auto& [plugin, position] : order) plugins[position] = plugin;
  std::map<std::string, std::set<std::uint64_t>> batch_sizes;
  std::map<std::string, std::set<std::string>> tracks;
  for (const nlohmann::json& line : lines) {
    const std::string plugin = plugin_key(line);
    if (line.contains("batch_nonces") && line["batch_nonces"].is_number_unsigned())
      batch_sizes[plugin].insert(line["batch_nonces"].get<std::uint64_t>());
    if (line.contains("track") && line["track"].is_string()) tracks[plugin].insert(line["track"].get<std::string>());
  }
  for (const std::string& plugin : plugins) {
    if (tracks[plugin].size() > 1)
      return fail(Error("'" + plugin + "' has rounds of the tracks " + *tracks[plugin].begin() + " and " +
                        *tracks[plugin].rbegin() + ": the outputs of different batches"));
    const std::set<std::uint64_t>& sizes = batch_sizes[plugin];
    if (sizes.size() > 1)
      return fail(Error("'" + plugin + "' has the outputs of batches of " + std::to_string(*sizes.begin()) +
                        " and of " + std::to_string(*sizes.rbegin()) + " nonces"));
  }
  if (auto mismatch = batch_mismatch(lines, files)) return fail(Error(*mismatch));
  for (const std::string& plugin : plugins) {
    const std::set<std::uint64_t>& seen = nonces[plugin];
    const std::set<std::uint64_t>& sizes = batch_sizes[plugin];
    const std::uint64_t first = sizes.empty() ? *seen.begin() : 0;
    const std::uint64_t last = sizes.empty() ? *seen.rbegin() : *sizes.begin() - 1;
    if (seen.size() != last - first + 1 || *seen.rbegin() > last)
      return fail(Error("'" + plugin + "' has " + std::to_string(seen.size()) + " of the nonces " +
                        std::to_string(first) + " to " + std::to_string(last) + ": the output of a shard is missing (" +
                        missing_ranges(seen, first, last) + ")"));
  }
  return lines;
}

}  // namespace vorn::host
