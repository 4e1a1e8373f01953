/*
 * Turns manifest text into a ModuleManifest and derives where a manifest lies from the path of a
 * plug-in or module. Parsing goes through small field readers that check a value's JSON type
 * before converting it, so a wrong type becomes an error naming the key. The first bad field ends
 * the parse, and a caller gets a whole manifest or an error. The path functions only edit text and
 * do not look at the disk.
 */
#include "host/module_manifest.h"

#include <nlohmann/json.hpp>

namespace vorn::host {
namespace {

// A path without the suffix comes back unchanged, so callers then append to the full name.
std::string without_suffix(const std::string& path, std::string_view suffix) {
  return path.ends_with(suffix) ? path.substr(0, path.size() - suffix.size()) : path;
}

Outcome<std::string> text_field(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    return fail(Error(std::string("the manifest has no text \"") + key + "\""));
  return found->get<std::string>();
}

Outcome<std::string> file_field(const nlohmann::json& object, const char* key) {
  VORN_TRY_ASSIGN(std::string name, text_field(object, key));
  // A NUL is refused because C file calls would end the name there: "a\0b" would open "a".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return fail(Error(std::string("the manifest's \"") + key + "\" is not a plain file name"));
  return name;
}

Outcome<std::vector<std::string>> list_field(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array())
    return fail(Error(std::string("the manifest has no list \"") + key + "\""));
  std::vector<std::string> values;
  for (const nlohmann::json& value : *found) {
    // One bad entry refuses the whole list; an empty list is accepted.
    if (!value.is_string()) return fail(Error(std::string("the manifest's \"") + key + "\" holds a non-text entry"));
    values.push_back(value.get<std::string>());
  }
  return values;
}

}  // namespace

Outcome<ModuleManifest> parse_module_manifest(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, tested next.
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return fail(Error("the manifest is not JSON"));
  if (!object.is_object()) return fail(Error("the manifest is not a JSON object"));
  VORN_TRY_ASSIGN(const std::string package, text_field(object, "package"));
  // Checked before the other fields, so a foreign manifest is reported as such, not as lacking a
  // field.
  if (package != "vorn") return fail(Error("the manifest is not one of vorn's (package \"" + package + "\")"));
  ModuleManifest manifest;
  VORN_TRY_ASSIGN(manifest.version, text_field(object, "version"));
  VORN_TRY_ASSIGN(manifest.metering_seed, text_field(object, "metering_seed"));
  VORN_TRY_ASSIGN(manifest.cpu_module, file_field(object, "cpu_module"));
  VORN_TRY_ASSIGN(manifest.ptx, file_field(object, "ptx"));
  VORN_TRY_ASSIGN(manifest.ptx_targets, list_field(object, "ptx_targets"));
  VORN_TRY_ASSIGN(manifest.ptxas_checked, list_field(object, "ptxas_checked"));
  VORN_TRY_ASSIGN(manifest.kernels, list_field(object, "kernels"));
  return manifest;
}

std::string manifest_path_of_plugin(const std::string& plugin) {
  return without_suffix(plugin, ".so") + ".kernels.json";
}

std::string manifest_path_of_module(const std::string& module) {
  // Only the last suffix goes: "d/a.kernels.so" gives "d/a.kernels.json", the same path
  // manifest_path_of_plugin gives for "d/a.so".
  if (module.ends_with(".so")) return without_suffix(module, ".so") + ".json";
  return without_suffix(module, ".ptx") + ".json";
}

}  // namespace vorn::host
