#pragma once
// The image a round's child loads: a copy of the plug-in's file, in memory,
// whose __fuel_remaining holds the round's budget from the start. The
// plug-in's initialisers run while the loader maps it, so the budget is in
// force before any of its code runs and what loading costs is the round's.
//
// The nine counters are found through the file's dynamic symbol table (a
// little-endian 64-bit ELF shared object); the budget is written where the
// copy holds the initial value of __fuel_remaining.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error_object.h"
#include "host/child_process.h"
#include "host/counters.h"

namespace vorn::host {

// Where a counter's initial value lies in the file; a counter without file
// bytes (in .bss) starts at 0.
struct CounterPlace {
  bool in_file = false;
  std::uint64_t offset = 0;
};
using CounterPlaces = std::array<CounterPlace, kCounters.size()>;

// What the file's dynamic symbols say: where its counters lie, and whether
// it was built without the metering policy (it defines the marker
// kUnpolicedMarker, which vorn_add_solver_plugin(... UNPOLICED) exports).
inline constexpr std::string_view kUnpolicedMarker = "__vorn_metering_unpoliced";
struct PluginSymbols {
  CounterPlaces counters{};
  bool unpoliced = false;
};

// Reads `length` bytes at `offset` of a file of `size` bytes; false when it cannot.
using ReadAt = std::function<bool(std::uint64_t offset, void* out, std::size_t length)>;

// Errors: the file is no little-endian 64-bit ELF with a dynamic symbol
// table, a counter is not among its definitions (8 bytes each, or more with
// a sanitizer's padding), or
// __fuel_remaining has no initial value in the file. `path` names it.
Outcome<PluginSymbols> read_plugin_symbols(const std::string& path, std::uint64_t size, const ReadAt& read_at);

// read_plugin_symbols of the file at `path`, read where it lies (the host's
// own reading, before any round: no code of the plug-in runs).
Outcome<PluginSymbols> read_plugin_file_symbols(const std::string& path);

struct BudgetedImage {
  UniqueFd fd;                // the copy, until the loader has mapped it
  std::string load_path;      // /proc/self/fd/N of the copy
  CounterSnapshot initial{};  // the counters as the copy holds them
};

// The copy of the file at `read_from` (the plug-in `path`, or a descriptor's
// /proc path) with `budget` as __fuel_remaining's initial value. Errors: the
// file cannot be read or copied, or read_plugin_symbols refuses it.
Outcome<BudgetedImage> budgeted_image(const std::string& path, const std::string& read_from, std::int64_t budget);

}  // namespace vorn::host
