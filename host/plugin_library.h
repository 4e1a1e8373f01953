#pragma once
// A solver plug-in opened with dlopen: its two exported functions and the
// addresses of its nine counters. The library stays loaded for the life of
// the process (its GPU tables and counters live in it). Loading runs the
// plug-in's own code (its constructors), so only a round's child opens one,
// unless the host is asked to call it in its own process.
#include <array>
#include <cstdint>
#include <string>

#include "common/error_object.h"
#include "entry_point/plugin_abi.h"
#include "host/counters.h"

namespace vorn::host {

// Errors: the path names no file, or not a regular one. Runs none of its code.
Outcome<void> check_plugin_file(const std::string& path);

class PluginLibrary {
 public:
  // Errors: the file is missing, the loader refuses it, or one of the
  // exported functions or counters is absent.
  // `load_from`, when given, is where the loader reads the file (a
  // /proc/self/fd path of a descriptor opened before the file system was
  // confined); `path` names it in messages.
  static Outcome<PluginLibrary> open(const std::string& path, const std::string& load_from = {});

  EntryPointFn entry_point() const { return entry_point_; }
  HelpFn help() const { return help_; }
  const std::string& path() const { return path_; }

  CounterSnapshot read_counters() const;

 private:
  std::string path_;
  EntryPointFn entry_point_ = nullptr;
  HelpFn help_ = nullptr;
  std::array<volatile std::uint64_t*, kCounters.size()> counters_{};
};

}  // namespace vorn::host
