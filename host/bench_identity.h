#pragma once
// What made a bench line: the batch's settings (master seed, track, device,
// every budget and limit, the host's module and version) and the plug-in's
// (its name, the SHA-256 of its file, its hyperparameters). Every line
// carries them, so that summarize can refuse lines that are not of one batch
// and name the field that differs; a plug-in is known by its file's content,
// so the same file reached by two paths is one plug-in.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_object.h"
#include "host/round_line.h"
#include "host/run_pipeline.h"

namespace vorn::host {

// One plug-in of a batch. On the command line "NAME=PATH" names it; a bare
// PATH is named by its file name, so shards run from different folders name
// it alike.
struct PluginEntry {
  std::string name;
  std::string path;
};
// "NAME=PATH" when the text before the first '=' is a name (no '/'), else the
// whole text is the path. Errors: an empty name or path.
Outcome<PluginEntry> parse_plugin_entry(std::string_view text);

// The SHA-256 of a file's bytes, as hex.
Outcome<std::string> file_sha256(const std::string& path);

// The fields every line of a batch shares, whatever its plug-in.
inline constexpr const char* kBatchFields[] = {
    "master_seed",        "track",           "device",      "ordinal",       "fuel_budget",       "memory_budget",
    "device_fuel_budget", "timeout_seconds", "max_output",  "max_solutions", "host_memory_limit", "sandbox",
    "module_sha256",      "host_version",    "batch_nonces"};
// The fields every line of one plug-in shares.
inline constexpr const char* kPluginFields[] = {"plugin_sha256", "round_module_sha256", "hyperparameters",
                                                "hyperparameters_sha256", "unpoliced"};

// The batch's fields for rounds run with `round` (its seed the master seed) on
// `device`, with the host's module `module_sha256`.
nlohmann::json batch_identity(const RunOptions& round, std::string_view device, std::string_view module_sha256);
// The plug-in's fields: its name, digest, hyperparameters (null when none)
// and whether it was built without the metering policy.
nlohmann::json plugin_identity(const PluginEntry& plugin, std::string_view plugin_sha256,
                               const std::optional<std::string>& hyperparameters, bool unpoliced);

// The first field of `identity` that `line` has otherwise, as "FIELD: VALUE,
// here VALUE".
std::optional<std::string> identity_mismatch(const RoundLine& line, const nlohmann::json& identity);

// The fields two saved batches must share to be compared: the same
// instances (track, master seed, nonces) under the same budgets. The host,
// its module, the device and the limits may differ: comparing them is what
// `compare` is for.
inline constexpr const char* kComparedBatchFields[] = {"track",       "master_seed",   "batch_nonces",
                                                       "fuel_budget", "memory_budget", "device_fuel_budget"};

// Why the batches of `old_lines` (from `old_file`) and `new_lines` cannot be
// compared, if they cannot: a field of kComparedBatchFields they differ in,
// or the nonces they hold.
std::optional<std::string> incomparable_batches(const std::vector<RoundLine>& old_lines, const std::string& old_file,
                                                const std::vector<RoundLine>& new_lines, const std::string& new_file);

// Why `lines` (each read from files[i]) are not one batch, if they are not:
// "the lines differ in FIELD: VALUE in FILE, VALUE in FILE".
std::optional<std::string> batch_mismatch(const std::vector<RoundLine>& lines, const std::vector<std::string>& files);

}  // namespace vorn::host
