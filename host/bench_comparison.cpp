#include "host/bench_comparison.h"

#include <cmath>
#include <cstdio>

#include "host/round_outcome.h"

namespace vorn::host {
namespace {

// The ratio of two means and its standard error, from each mean's standard
// error (stddev / sqrt(count)); null where a mean is missing or zero.
nlohmann::json ratio_of(const nlohmann::json& reference, const nlohmann::json& other) {
  if (!reference.is_object() || !other.is_object() || !reference["mean"].is_number() || !other["mean"].is_number())
    return nullptr;
  const double a = reference["mean"].get<double>(), b = other["mean"].get<double>();
  if (a == 0) return nullptr;
  const double ratio = b / a;
  nlohmann::json figure = {{"ratio", ratio}, {"uncertainty", nullptr}};
  const auto relative_error = [](const nlohmann::json& stats, double mean) {
    const double count = stats["count"].get<double>();
    return mean == 0 ? 0.0 : stats["stddev"].get<double>() / std::sqrt(count) / std::abs(mean);
  };
  if (reference["stddev"].is_number() && other["stddev"].is_number())
    figure["uncertainty"] = std::abs(ratio) * std::hypot(relative_error(reference, a), relative_error(other, b));
  return figure;
}

bool unpoliced_reference(const nlohmann::json& comparison) { return comparison.value("reference_unpoliced", false); }
std::string reference_label(const nlohmann::json& comparison) {
  return comparison["reference"].get<std::string>() + (unpoliced_reference(comparison) ? " (unpoliced)" : "");
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, value >= 100 ? "%.1f" : value >= 10 ? "%.2f" : "%.3f", value);
  return text;
}

}  // namespace

std::string plugin_label(const std::string& name, bool unpoliced) { return unpoliced ? name + " (unpoliced)" : name; }

std::string plugin_label(const nlohmann::json& record) {
  return plugin_label(record.value("plugin", std::string()), record.value("unpoliced", false));
}

nlohmann::json compare_summaries(const nlohmann::json& reference, const nlohmann::json& other) {
  nlohmann::json comparison = {{"plugin", other["plugin"]},
                               {"reference", reference["plugin"]},
                               {"figures", nlohmann::json::object()},
                               {"no_comparison", nullptr},
                               {"unpoliced", other.value("unpoliced", false)},
                               {"reference_unpoliced", reference.value("unpoliced", false)}};
  const auto successes = [](const nlohmann::json& summary) {
    return summary["outcomes"].value(std::string(outcome_name(RoundOutcome::success)), 0);
  };
  if (successes(other) == 0 || successes(reference) == 0) {
    const nlohmann::json& without = successes(other) == 0 ? other : reference;
    comparison["no_comparison"] = without["plugin"].get<std::string>() + " has no successful rounds";
    for (const ComparedFigure& figure : kComparedFigures) comparison["figures"][figure.key] = nullptr;
    return comparison;
  }
  for (const ComparedFigure& figure : kComparedFigures)
    comparison["figures"][figure.key] = ratio_of(reference["successful"][figure.key], other["successful"][figure.key]);
  return comparison;
}

nlohmann::json compare_to_first(const nlohmann::json& summaries) {
  nlohmann::json comparisons = nlohmann::json::array();
  for (std::size_t i = 1; i < summaries.size(); ++i)
    comparisons.push_back(compare_summaries(summaries[0], summaries[i]));
  return comparisons;
}

std::string ratio_text(const nlohmann::json& figure, bool time) {
  if (!figure.is_object()) return "-";
  const double ratio = figure["ratio"].get<double>();
  const bool known = figure["uncertainty"].is_number();
  const double uncertainty = known ? figure["uncertainty"].get<double>() : 0;
  if (!time) return number(ratio) + (known ? " ± " + number(uncertainty) : "") + " times";
  // A time as a speed: 1/ratio times faster, its uncertainty carried over.
  if (ratio == 0) return "-";
  const bool faster = ratio <= 1;
  const double factor = faster ? 1 / ratio : ratio;
  const double spread = faster ? uncertainty / (ratio * ratio) : uncertainty;
  return number(factor) + (known ? " ± " + number(spread) : "") + (faster ? " times faster" : " times slower");
}

void write_comparison_text(std::ostream& out, const nlohmann::json& comparisons, const std::string& heading) {
  if (comparisons.empty()) return;
  out << "\n" << heading << " (successful rounds; ratios of means ± their standard error)\n";
  for (const nlohmann::json& comparison : comparisons) {
    out << "  " << plugin_label(comparison)
        << (unpoliced_reference(comparison) ? " against " + reference_label(comparison) : "") << ": ";
    if (!comparison["no_comparison"].is_null()) {
      out << "no comparison: " << comparison["no_comparison"].get<std::string>() << "\n";
      continue;
    }
    const char* separator = "";
    for (const ComparedFigure& figure : kComparedFigures) {
      const nlohmann::json& value = comparison["figures"][figure.key];
      if (!value.is_object()) continue;
      const bool time = std::string_view(figure.key) == "call_seconds";
      out << separator << figure.label << " " << ratio_text(value, time) << (time ? "" : " as much");
      separator = "; ";
    }
    out << "\n";
  }
}

void write_comparison_markdown(std::ostream& out, const nlohmann::json& comparisons) {
  if (comparisons.empty()) return;
  out << "\n## compared with " << reference_label(comparisons[0])
      << "\n\nSuccessful rounds; ratios of means ± their standard error.\n\n| plug-in |";
  for (const ComparedFigure& figure : kComparedFigures) out << " " << figure.label << " |";
  out << "\n|---|";
  for (std::size_t i = 0; i < std::size(kComparedFigures); ++i) out << "---:|";
  out << "\n";
  for (const nlohmann::json& comparison : comparisons) {
    out << "| " << plugin_label(comparison) << " |";
    for (const ComparedFigure& figure : kComparedFigures) {
      const nlohmann::json& value = comparison["figures"][figure.key];
      out << " "
          << (comparison["no_comparison"].is_null() ? ratio_text(value, std::string_view(figure.key) == "call_seconds")
                                                    : "no successful rounds")
          << " |";
    }
    out << "\n";
  }
}

nlohmann::json compare_batches(const nlohmann::json& old_summaries, const nlohmann::json& new_summaries,
                               double threshold) {
  nlohmann::json result = {{"comparisons", nlohmann::json::array()}, {"regressions", nlohmann::json::array()}};
  for (const nlohmann::json& now : new_summaries)
    for (const nlohmann::json& before : old_summaries) {
      if (before["plugin"] != now["plugin"]) continue;
      nlohmann::json comparison = compare_summaries(before, now);
      comparison["reference"] = "OLD " + before["plugin"].get<std::string>();
      for (const ComparedFigure& figure : kComparedFigures) {
        const nlohmann::json& value = comparison["figures"][figure.key];
        if (!value.is_object() || value["ratio"].get<double>() <= 1 + threshold) continue;
        result["regressions"].push_back(now["plugin"].get<std::string>() + ": " + figure.label + " " +
                                        ratio_text(value, false) + " OLD's");
      }
      result["comparisons"].push_back(std::move(comparison));
    }
  return result;
}

}  // namespace vorn::host
