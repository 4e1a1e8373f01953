#include "host/round_line.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace vorn::host {
namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

// The keys of a round, in the order a line is checked.
constexpr std::string_view kRoundKeys[] = {"plugin",
                                           "nonce",
                                           "seed",
                                           "track",
                                           "outcome",
                                           "outcome_detail",
                                           "error",
                                           "exit_status",
                                           "signal",
                                           "exhaustion_signature",
                                           "fuel_used",
                                           "device_fuel_total",
                                           "device_fuel_signature",
                                           "outside_launches",
                                           "device_memory_peak",
                                           "solutions_saved",
                                           "score",
                                           "baseline",
                                           "seconds",
                                           "phases",
                                           "call_seconds",
                                           "plugin_error_tail",
                                           "replay",
                                           "verify"};

bool is_round_key(std::string_view key) {
  return std::find(std::begin(kRoundKeys), std::end(kRoundKeys), key) != std::end(kRoundKeys);
}

template <class T>
bool has_type(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, std::uint64_t>) return value.is_number_unsigned();
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return value.is_number_integer() &&
           !(value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX));
  else if constexpr (std::is_same_v<T, double>) return value.is_number();
  else return value.is_string();
}

// Reads the keys of a line one at a time; the first fault stops it.
class LineFields {
 public:
  LineFields(const nlohmann::json& line, bool may_lack) : line_(line), may_lack_(may_lack) {}

  // A key that must be there (unless the line may lack it and `always` is
  // false), with a value of T's type, or null when `into` is optional.
  template <class T>
  void read(std::string_view key, T& into, bool always = false) {
    const nlohmann::json* value = find(key, always);
    if (value == nullptr) return;
    if (!has_type<T>(*value)) return wrong_type(key);
    into = value->get<T>();
  }
  template <class T>
  void read(std::string_view key, std::optional<T>& into) {
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) return;
    if (!has_type<T>(*value)) return wrong_type(key);
    into = value->get<T>();
  }
  void read_phases(std::map<std::string, double>& into) {
    const nlohmann::json* value = find("phases");
    if (value == nullptr) return;
    if (!value->is_object() || !std::all_of(value->begin(), value->end(), [](const auto& v) { return v.is_number(); }))
      return wrong_type("phases");
    for (const auto& [name, seconds] : value->items()) into[name] = seconds.get<double>();
  }
  void read_replay(std::optional<ReplayRecord>& into) {
    const auto replay = line_.find("replay");
    if (replay == line_.end()) return;  // only with --verify
    const nlohmann::json& value = *replay;
    if (!(value.is_object() && value.size() == 4 && value.contains("counters") &&
          (value["counters"].is_null() || value["counters"].is_object()) && value.contains("device_fuel_total") &&
          value.contains("device_fuel_signature") && value.contains("solutions_sha256") &&
          value["solutions_sha256"].is_string()))
      return wrong_type("replay");
    ReplayRecord record{value["counters"], std::nullopt, std::nullopt, value["solutions_sha256"]};
    const auto unsigned_or_null = [&](const char* key, std::optional<std::uint64_t>& to) {
      if (value[key].is_number_unsigned()) to = value[key].get<std::uint64_t>();
      else if (!value[key].is_null()) wrong_type("replay");
    };
    unsigned_or_null("device_fuel_total", record.device_fuel_total);
    unsigned_or_null("device_fuel_signature", record.device_fuel_signature);
    into = std::move(record);
  }

  const std::optional<std::string>& fault() const { return fault_; }

 private:
  // The key's value; null with no fault when the line may lack it.
  const nlohmann::json* find(std::string_view key, bool always = false) {
    if (fault_) return nullptr;
    const auto value = line_.find(std::string(key));
    if (value != line_.end()) return &*value;
    if (!may_lack_ || always) fault_ = "the line has no " + std::string(key);
    return nullptr;
  }
  void wrong_type(std::string_view key) {
    if (!fault_) fault_ = "the line's " + std::string(key) + " has the wrong type";
  }

  const nlohmann::json& line_;
  bool may_lack_;
  std::optional<std::string> fault_;
};

}  // namespace

std::string RoundLine::plugin_key() const {
  if (made_by.contains("plugin_name") && made_by["plugin_name"].is_string())
    return made_by["plugin_name"].get<std::string>();
  return plugin;
}

void to_json(nlohmann::json& json, const RoundLine& line) {
  json = {{"plugin", line.plugin}, {"nonce", line.nonce},     {"seed", line.seed},
          {"track", line.track},   {"outcome", line.outcome}, {"error", or_null(line.error)}};
  if (const auto& figures = line.figures) {
    json.update({{"outcome_detail", or_null(figures->outcome_detail)},
                 {"exit_status", or_null(figures->exit_status)},
                 {"signal", or_null(figures->signal)},
                 {"exhaustion_signature", or_null(figures->exhaustion_signature)},
                 {"fuel_used", or_null(figures->fuel_used)},
                 {"device_fuel_total", or_null(figures->device_fuel_total)},
                 {"device_fuel_signature", or_null(figures->device_fuel_signature)},
                 {"outside_launches", or_null(figures->outside_launches)},
                 {"device_memory_peak", or_null(figures->device_memory_peak)},
                 {"solutions_saved", figures->solutions_saved},
                 {"score", or_null(figures->score)},
                 {"baseline", or_null(figures->baseline)},
                 {"seconds", figures->seconds},
                 {"phases", figures->phases},
                 {"call_seconds", or_null(figures->call_seconds)},
                 {"plugin_error_tail", figures->plugin_error_tail}});
  }
  if (const auto& replay = line.replay)
    json["replay"] = {{"counters", replay->counters},
                      {"device_fuel_total", or_null(replay->device_fuel_total)},
                      {"device_fuel_signature", or_null(replay->device_fuel_signature)},
                      {"solutions_sha256", replay->solutions_sha256}};
  if (line.differences) json["verify"] = {{"differences", *line.differences}};
  json.update(line.made_by);
}

Outcome<RoundLine> read_round_line(const nlohmann::json& json, LineSource source) {
  if (!json.is_object()) return fail(Error("the line is not an object"));
  RoundLine line;
  for (const auto& [key, value] : json.items()) {
    if (is_round_key(key) && (key != "verify" || source == LineSource::output)) continue;
    if (source == LineSource::worker) return fail(Error("the line has an unknown key"));
    line.made_by[key] = value;
  }
  if (!json.contains("outcome") || !json["outcome"].is_string()) return fail(Error("the line has no outcome"));
  const std::optional<RoundOutcome> outcome = outcome_named(json["outcome"].get<std::string>());
  if (!outcome) return fail(Error("the line has an unknown outcome"));
  line.outcome = *outcome;
  // A round the host could not hold may have only its nonce, seed, outcome and error.
  const bool host_failure = line.outcome == RoundOutcome::host_failure;
  LineFields fields(json, host_failure);
  fields.read("plugin", line.plugin);
  fields.read("nonce", line.nonce, true);
  fields.read("seed", line.seed, true);
  fields.read("track", line.track);
  std::optional<std::string> outcome_detail;
  fields.read("outcome_detail", outcome_detail);
  fields.read("error", line.error);
  // The figures are there whole, or (a host failure's line) not at all.
  if (!host_failure || json.contains("solutions_saved")) {
    LineFields whole(json, false);
    RoundFigures figures;
    figures.outcome_detail = std::move(outcome_detail);
    whole.read("exit_status", figures.exit_status);
    whole.read("signal", figures.signal);
    whole.read("exhaustion_signature", figures.exhaustion_signature);
    whole.read("fuel_used", figures.fuel_used);
    whole.read("device_fuel_total", figures.device_fuel_total);
    whole.read("device_fuel_signature", figures.device_fuel_signature);
    whole.read("outside_launches", figures.outside_launches);
    whole.read("device_memory_peak", figures.device_memory_peak);
    whole.read("solutions_saved", figures.solutions_saved);
    whole.read("score", figures.score);
    whole.read("baseline", figures.baseline);
    whole.read("seconds", figures.seconds);
    whole.read_phases(figures.phases);
    whole.read("call_seconds", figures.call_seconds);
    whole.read("plugin_error_tail", figures.plugin_error_tail);
    if (fields.fault()) return fail(Error(*fields.fault()));
    if (whole.fault()) return fail(Error(*whole.fault()));
    line.figures = std::move(figures);
  }
  fields.read_replay(line.replay);
  if (fields.fault()) return fail(Error(*fields.fault()));
  if (source == LineSource::output && json.contains("verify")) {
    const nlohmann::json& verify = json["verify"];
    if (!verify.is_object() || !verify.contains("differences") || !verify["differences"].is_array() ||
        !std::all_of(verify["differences"].begin(), verify["differences"].end(),
                     [](const nlohmann::json& d) { return d.is_string(); }))
      return fail(Error("the line's verify has the wrong type"));
    line.differences = verify["differences"].get<std::vector<std::string>>();
  }
  return line;
}

}  // namespace vorn::host
