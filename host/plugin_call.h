#pragma once
// One call of a plug-in's entry_point on a fresh instance, in the current
// process: set up the GPU, generate the instance, set the fuel budget, call,
// and read every counter. Each step is emitted as an event (call_record.h).
#include <cstdint>
#include <optional>
#include <string>

#include "challenges/vector_search/challenge.h"
#include "challenges/vector_search/track.h"
#include "host/call_record.h"
#include "host/gpu_session.h"
#include "host/plugin_library.h"

namespace vorn::host {

struct CallOptions {
  GpuOptions gpu;
  vector_search::Seed seed{};
  vector_search::Track track{1};
  std::optional<std::string> hyperparameters;  // absent: no text is passed
  std::optional<std::int64_t> fuel;            // absent: the budget in the image stays
};

// Never throws: a failure of the host's own set-up, fatal ones included, is
// emitted as a host_failure event.
void perform_call(const PluginLibrary& plugin, const CallOptions& options, const EventSink& emit) noexcept;

}  // namespace vorn::host
