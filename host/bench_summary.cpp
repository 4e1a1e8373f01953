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

namespace vorn::host {
namespace {

template <class T>
std::optional<double> as_double(const std::optional<T>& value) {
  return value ? std::optional<double>(double(*value)) : std::nullopt;
}

struct Measure {
  const char* label;
  const char* key;  // the line's and the summary's
  int decimals;
  std::optional<double> (*of)(const RoundFigures&);
};
constexpr Measure kMeasures[] = {
    {"fuel used", "fuel_used", 0, [](const RoundFigures& f) { return as_double(f.fuel_used); }},
    {"device fuel", "device_fuel_total", 0, [](const RoundFigures& f) { return as_double(f.device_fuel_total); }},
    {"score", "score", 6, [](const RoundFigures& f) { return f.score; }},
    {"baseline", "baseline", 6, [](const RoundFigures& f) { return f.baseline; }},
    {"call time", "call_seconds", 4, [](const RoundFigures& f) { return f.call_seconds; }},
    {"seconds", "seconds", 3, [](const RoundFigures& f) { return std::optional(f.seconds); }}};

const Measure& measure_named(std::string_view key) {
  return *std::find_if(std::begin(kMeasures), std::end(kMeasures), [&](const Measure& m) { return m.key == key; });
}

// The measure's values over `lines`, of those with `outcome` when given.
std::vector<double> values_of(const Measure& measure, const std::vector<const RoundLine*>& lines,
                              std::optional<RoundOutcome> outcome = std::nullopt) {
  std::vector<double> values;
  for (const RoundLine* line : lines)
    if (line->figures && (!outcome || line->outcome == *outcome))
      if (const auto value = measure.of(*line->figures)) values.push_back(*value);
  return values;
}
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

Outcome<void> read_lines_of(const std::string& path, std::vector<RoundLine>& lines, std::vector<std::string>& files) {
  std::ifstream file(path);
  if (!file) return fail(Error("'" + path + "' cannot be opened: " + std::strerror(errno)));
  std::string text;
  for (std::size_t number = 1; std::getline(file, text); ++number) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto line = read_round_line(nlohmann::json::parse(text, nullptr, false), LineSource::output);
    if (!line.ok())
      return fail(Error(path + ":" + std::to_string(number) + ": not a round of bench's output (" +
                        std::string(line.error().message()) + ")"));
    lines.push_back(std::move(line).value());
    files.push_back(path + ":" + std::to_string(number));
  }
  if (file.bad()) return fail(Error("'" + path + "' cannot be read"));
  return {};
}

}  // namespace

nlohmann::json summarize_rounds(const std::vector<RoundLine>& lines) {
  std::vector<std::string> plugins;
  std::map<std::string, std::vector<const RoundLine*>> by_plugin;
  for (const RoundLine& line : lines) {
    const std::string plugin = line.plugin_key();
    if (!by_plugin.count(plugin)) plugins.push_back(plugin);
    by_plugin[plugin].push_back(&line);
  }
  nlohmann::json summaries = nlohmann::json::array();
  for (const std::string& plugin : plugins) {
    nlohmann::json outcomes = nlohmann::json::object();
    std::size_t failed = 0;
    for (const RoundLine* line : by_plugin[plugin]) {
      const std::string outcome(outcome_name(line->outcome));
      outcomes[outcome] = outcomes.value(outcome, 0) + 1;
      failed += is_failed_outcome(line->outcome);
    }
    nlohmann::json summary = {
        {"plugin", plugin}, {"rounds", by_plugin[plugin].size()}, {"outcomes", outcomes}, {"failed_rounds", failed}};
    summary["plugin_sha256"] = by_plugin[plugin].front()->made_by.value("plugin_sha256", nlohmann::json());
    summary["unpoliced"] = std::any_of(by_plugin[plugin].begin(), by_plugin[plugin].end(),
                                       [](const RoundLine* line) { return line->unpoliced(); });
    for (const Measure& measure : kMeasures)
      summary[measure.key] = statistics_of(values_of(measure, by_plugin[plugin]));
    // What comparisons are made on: the figures of the successful rounds.
    summary["successful"] = nlohmann::json::object();
    for (const ComparedFigure& figure : kComparedFigures)
      summary["successful"][figure.key] =
          statistics_of(values_of(measure_named(figure.key), by_plugin[plugin], RoundOutcome::success));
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

void write_summary_markdown(std::ostream& out, const std::vector<RoundLine>& lines, const nlohmann::json& summaries) {
  const auto count = [](const auto& value) { return value ? std::to_string(*value) : std::string("-"); };
  const auto decimal = [](const std::optional<double>& value, int decimals) {
    return cell(value ? nlohmann::json(*value) : nlohmann::json(), decimals);
  };
  out << "| plug-in | nonce | outcome | fuel used | device fuel | device signature | score | baseline | seconds |\n"
         "|---|---:|---|---:|---:|---:|---:|---:|---:|\n";
  for (const RoundLine& line : lines) {
    const RoundFigures none;
    const RoundFigures& figures = line.figures ? *line.figures : none;
    out << "| " << plugin_label(line.plugin, line.unpoliced()) << " | " << line.nonce << " | "
        << outcome_name(line.outcome) << " | " << count(figures.fuel_used) << " | " << count(figures.device_fuel_total)
        << " | " << count(figures.device_fuel_signature) << " | " << decimal(figures.score, 6) << " | "
        << decimal(figures.baseline, 6) << " | "
        << decimal(line.figures ? std::optional(figures.seconds) : std::nullopt, 3) << " |\n";
  }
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

nlohmann::json summary_export(const std::vector<RoundLine>& lines, const nlohmann::json& summaries) {
  return {{"rounds", lines}, {"summary", summaries}, {"comparison", compare_to_first(summaries)}};
}

Outcome<std::vector<RoundLine>> read_bench_output(const std::string& path, std::vector<std::string>& origins) {
  std::vector<RoundLine> lines;
  VORN_TRY(read_lines_of(path, lines, origins));
  return lines;
}

Outcome<std::vector<RoundLine>> merge_bench_outputs(const std::vector<std::string>& paths) {
  std::vector<RoundLine> read;
  std::vector<std::string> origins;  // FILE:LINE of each line
  for (const std::string& path : paths) VORN_TRY(read_lines_of(path, read, origins));
  if (read.empty()) {
    std::string names;
    for (const std::string& path : paths) names += (names.empty() ? "'" : ", '") + path + "'";
    return fail(Error(names + (paths.size() == 1 ? " holds" : " hold") +
                      " no rounds: nothing to summarize (a shard that failed before its first round writes none)"));
  }
  // A nonce twice is refused once the lines are known to be of one batch:
  // two whole batches of other seeds hold every nonce twice, and the field
  // that differs says more.
  std::map<std::string, std::set<std::uint64_t>> nonces;
  std::optional<std::string> twice;
  for (const RoundLine& line : read) {
    const std::string plugin = line.plugin_key();
    const std::uint64_t nonce = line.nonce;
    if (!nonces[plugin].insert(nonce).second && !twice)
      twice = "nonce " + std::to_string(nonce) + " of '" + plugin + "' appears twice";
  }
  // In the order of the whole batch: plug-ins as they first appear, each one's nonces ascending.
  std::map<std::string, std::size_t> order;
  for (const RoundLine& line : read) order.emplace(line.plugin_key(), order.size());
  std::vector<std::size_t> sorted(read.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    const std::size_t pa = order[read[a].plugin_key()], pb = order[read[b].plugin_key()];
    return pa != pb ? pa < pb : read[a].nonce < read[b].nonce;
  });
  std::vector<RoundLine> lines;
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
  for (const RoundLine& line : lines) {
    const std::string plugin = line.plugin_key();
    if (line.made_by.contains("batch_nonces") && line.made_by["batch_nonces"].is_number_unsigned())
      batch_sizes[plugin].insert(line.made_by["batch_nonces"].get<std::uint64_t>());
    if (!line.track.empty()) tracks[plugin].insert(line.track);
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
  if (twice) return fail(Error(*twice));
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
