#include "host/bench_summary.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

namespace vorn::host {
namespace {

struct Spread {
  double minimum;
  double median;
  double maximum;
};

std::optional<Spread> spread_of(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  const double median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return Spread{values.front(), median, values.back()};
}

std::vector<double> numbers_of(const std::vector<nlohmann::json>& lines, const char* key) {
  std::vector<double> values;
  for (const nlohmann::json& line : lines)
    if (line.contains(key) && line[key].is_number()) values.push_back(line[key].get<double>());
  return values;
}

}  // namespace

void write_bench_summary(std::ostream& out, const std::vector<nlohmann::json>& lines) {
  std::map<std::string, std::size_t> outcomes;
  for (const nlohmann::json& line : lines) ++outcomes[line.value("outcome", std::string("?"))];
  char row[160];
  out << "\noutcome                          rounds\n";
  for (const auto& [outcome, count] : outcomes) {
    std::snprintf(row, sizeof row, "%-33s%zu\n", outcome.c_str(), count);
    out << row;
  }
  std::snprintf(row, sizeof row, "\n%-12s%18s%18s%18s%10s\n", "", "minimum", "median", "maximum", "rounds");
  out << row;
  struct Measure {
    const char* label;
    const char* key;
    int decimals;
  };
  const Measure measures[] = {{"fuel used", "fuel_used", 0}, {"seconds", "seconds", 3}, {"score", "score", 6}};
  for (const Measure& m : measures) {
    const std::vector<double> values = numbers_of(lines, m.key);
    if (auto s = spread_of(values))
      std::snprintf(row, sizeof row, "%-12s%18.*f%18.*f%18.*f%10zu\n", m.label, m.decimals, s->minimum, m.decimals,
                    s->median, m.decimals, s->maximum, values.size());
    else
      std::snprintf(row, sizeof row, "%-12s%18s%18s%18s%10d\n", m.label, "-", "-", "-", 0);
    out << row;
  }
}

}  // namespace vorn::host
