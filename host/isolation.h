#pragma once
// Runs a call in a child process forked before any GPU work, so that a call
// that ends its process (fuel exhaustion, a device-memory overrun, a crash)
// ends only the child. The child's events come back over a pipe; its
// standard output is captured (the exhaustion notice is written there).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error_object.h"
#include "host/call_record.h"

namespace vorn::host {

struct ChildEnd {
  bool exited = false;  // through exit; otherwise killed by `signal`
  int status = 0;
  int signal = 0;
  std::string output;   // everything the child wrote to standard output
};

// `body` runs in the child with a sink that sends each event to the parent;
// the parent folds them into `record` as they arrive. Errors: the pipes or
// the fork could not be made.
Outcome<ChildEnd> run_isolated(const std::function<void(const EventSink&)>& body, CallRecord& record);

// Exit statuses that end a plug-in's process by design.
inline constexpr int kOutOfFuelStatus = 87;
inline constexpr int kDeviceMemoryBudgetStatus = 82;

// The value of the last "Runtime signature: N" line of `output`, if any.
std::optional<std::uint64_t> signature_in_output(std::string_view output);

}  // namespace vorn::host
