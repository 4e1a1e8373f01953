#pragma once
// One call of a plug-in's entry_point on a fresh instance, in the current
// process: set up the GPU, generate the instance, then load the plug-in, set
// the fuel budget, call, and read every counter. Each step is emitted as an
// event (call_record.h); the set-up comes before the plug-in is loaded, so
// that none of the plug-in's code runs before the host's set-up is done.
#include <cstdint>
#include <optional>
#include <string>

#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/track.h"
#include "host/call_record.h"
#include "host/gpu_session.h"
#include "host/privileges.h"

namespace vorn::host {

// The budget the host sets when none is asked for: far more than a round of
// a real solver draws, and always the host's number, never the image's.
inline constexpr std::int64_t kDefaultFuel = 1'000'000'000'000;

struct CallOptions {
  std::string plugin;  // path of the plug-in
  // The round's module (round_module.h), chosen before the round; empty: the host's.
  std::string module;
  GpuOptions gpu;
  vector_search::Seed seed{};
  vector_search::Track track{1};
  std::optional<std::string> hyperparameters;  // absent: no text is passed
  std::int64_t fuel = kDefaultFuel;
  // Bytes of address space the process may use from the plug-in's loading on
  // (the whole process is limited: only for a round's child).
  std::optional<std::uint64_t> address_space_limit;
  // Confine the file system (sandbox.h) once the host's set-up is done, just
  // before the plug-in is loaded (only in a sandboxed round's child).
  bool confine_files = false;
  // In a round's child: give up privileges (privileges.h) once the host's
  // set-up is done and the plug-in's file is open, before it is loaded.
  bool isolated = false;
  std::optional<RunAs> run_as = std::nullopt;
};

// Never throws: a failure of the host's own set-up, fatal ones included, is
// emitted as a host_failure event; whatever entry_point throws, as a threw event.
void perform_call(const CallOptions& options, const EventSink& emit) noexcept;

// Loads the plug-in and calls its help, which writes to standard output.
// `isolated` and `run_as` as in CallOptions.
void perform_help(const std::string& plugin, bool isolated, const std::optional<RunAs>& run_as,
                  const EventSink& emit) noexcept;

}  // namespace vorn::host
