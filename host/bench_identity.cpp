#include "host/bench_identity.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "host/build_description.h"
#include "host/sha256.h"

namespace vorn::host {
namespace {

nlohmann::json or_null(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

std::string shown(const nlohmann::json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  return text.size() > 80 ? text.substr(0, 77) + "..." : text;
}

// What made `line`, under `field`: null where it does not say.
nlohmann::json made_by(const RoundLine& line, const std::string& field) {
  if (const auto value = line.made_by.find(field); value != line.made_by.end()) return *value;
  return field == "track" ? nlohmann::json(line.track) : nlohmann::json();  // the round's own
}

// The first pair of lines that differ in one of `fields`, as a message.
std::optional<std::string> first_difference(const std::vector<std::size_t>& members,
                                            const std::vector<RoundLine>& lines, const std::vector<std::string>& files,
                                            std::string_view subject, std::span<const char* const> fields) {
  if (members.empty()) return std::nullopt;
  const RoundLine& first = lines[members.front()];
  for (const char* field : fields) {
    const nlohmann::json expected = made_by(first, field);
    for (std::size_t index : members) {
      const nlohmann::json value = made_by(lines[index], field);
      if (value == expected) continue;
      return std::string(subject) + " differ in " + field + ": " + shown(expected) + " in '" + files[members.front()] +
             "', " + shown(value) + " in '" + files[index] + "': not one batch";
    }
  }
  return std::nullopt;
}

}  // namespace

Outcome<PluginEntry> parse_plugin_entry(std::string_view text) {
  const std::size_t equals = text.find('=');
  const bool named = equals != std::string_view::npos && text.substr(0, equals).find('/') == std::string_view::npos;
  PluginEntry entry;
  entry.path = std::string(named ? text.substr(equals + 1) : text);
  entry.name = named ? std::string(text.substr(0, equals)) : entry.path.substr(entry.path.rfind('/') + 1);
  if (named && entry.name.empty()) return fail(Error("'" + std::string(text) + "': the name before '=' is empty"));
  if (entry.path.empty()) return fail(Error("'" + std::string(text) + "': the plug-in's path is empty"));
  return entry;
}

Outcome<std::string> file_sha256(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(Error("'" + path + "' cannot be read: " + std::strerror(errno)));
  Sha256Stream digest;
  char buffer[1 << 16];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0)
    digest.update({reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(file.gcount())});
  if (file.bad()) return fail(Error("'" + path + "' cannot be read"));
  return to_hex(digest.finish());
}

nlohmann::json batch_identity(const RunOptions& round, std::string_view device, std::string_view module_sha256) {
  return {{"master_seed", to_hex(round.call.seed)},
          {"track", vector_search::track_to_text(round.call.track)},
          {"device", device},
          {"ordinal", round.call.gpu.ordinal},
          {"fuel_budget", round.call.fuel},
          {"memory_budget", round.call.gpu.memory_budget},
          {"device_fuel_budget", or_null(round.call.gpu.device_fuel_budget)},
          {"timeout_seconds", round.limits.timeout_seconds},
          {"max_output", round.limits.max_output},
          {"max_solutions", round.limits.max_solutions},
          {"host_memory_limit", or_null(round.call.address_space_limit)},
          {"sandbox", round.limits.sandbox},
          {"module_sha256", module_sha256},
          {"host_version", VORN_HOST_VERSION}};
}

nlohmann::json plugin_identity(const PluginEntry& plugin, std::string_view plugin_sha256,
                               const std::optional<std::string>& hyperparameters, bool unpoliced) {
  nlohmann::json identity = {{"plugin_name", plugin.name}, {"plugin_sha256", plugin_sha256}, {"unpoliced", unpoliced}};
  identity["hyperparameters"] = hyperparameters ? nlohmann::json(*hyperparameters) : nlohmann::json();
  identity["hyperparameters_sha256"] =
      hyperparameters ? nlohmann::json(to_hex(sha256(
                            {reinterpret_cast<const std::uint8_t*>(hyperparameters->data()), hyperparameters->size()})))
                      : nlohmann::json();
  return identity;
}

std::optional<std::string> identity_mismatch(const RoundLine& line, const nlohmann::json& identity) {
  for (const auto& [field, expected] : identity.items()) {
    const nlohmann::json value = made_by(line, field);
    if (value != expected) return field + ": " + shown(value) + " there, " + shown(expected) + " in this run";
  }
  return std::nullopt;
}

std::optional<std::string> batch_mismatch(const std::vector<RoundLine>& lines, const std::vector<std::string>& files) {
  std::vector<std::size_t> all(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) all[i] = i;
  if (auto difference = first_difference(all, lines, files, "the lines", kBatchFields)) return difference;
  std::map<std::string, std::vector<std::size_t>> by_plugin;
  for (std::size_t i = 0; i < lines.size(); ++i) by_plugin[lines[i].plugin_key()].push_back(i);
  for (const auto& [plugin, members] : by_plugin)
    if (auto difference = first_difference(members, lines, files, "the lines of '" + plugin + "'", kPluginFields))
      return difference;
  return std::nullopt;
}

std::optional<std::string> incomparable_batches(const std::vector<RoundLine>& old_lines, const std::string& old_file,
                                                const std::vector<RoundLine>& new_lines, const std::string& new_file) {
  if (old_lines.empty() || new_lines.empty()) return std::nullopt;
  const auto where = [&](const nlohmann::json& old_value, const nlohmann::json& new_value) {
    return shown(old_value) + " in '" + old_file + "', " + shown(new_value) + " in '" + new_file + "'";
  };
  for (const char* field : kComparedBatchFields) {
    const nlohmann::json before = made_by(old_lines.front(), field);
    const nlohmann::json now = made_by(new_lines.front(), field);
    if (before != now) return std::string("the batches differ in ") + field + ": " + where(before, now);
  }
  const auto nonces_of = [](const std::vector<RoundLine>& lines) {
    std::set<std::uint64_t> nonces;
    for (const RoundLine& line : lines) nonces.insert(line.nonce);
    return nonces;
  };
  const std::set<std::uint64_t> before = nonces_of(old_lines), now = nonces_of(new_lines);
  if (before != now)
    return "the batches hold different nonces: " + where(before.size(), now.size()) +
           " (a shard against the whole batch?)";
  return std::nullopt;
}

}  // namespace vorn::host
