// The metering state at every call and return of a differential build's
// metered code, recorded by unmetered entry and exit hooks
// (-finstrument-functions-after-inlining: the hooks are placed after the
// metering pass, at the entry of each function and after the commit at each
// return).
#pragma once

#include <cstddef>
#include <cstdint>

struct CallEvent {
  uint64_t kind;  // 0 entry, 1 exit
  int64_t fuel_accumulator;
  uint64_t signature_accumulator;
  int64_t fuel_remaining;
  uint64_t signature;
  int64_t current_memory;
  uint64_t total_memory;
  int64_t peak_memory;
};

// Every event since the last clear is counted and folded into a digest; the
// first kCallEventsKept are kept, to show where two logs part.
inline constexpr size_t kCallEventsKept = size_t{1} << 18;

struct CallLog {
  uint64_t count;
  uint64_t digest;
  const CallEvent *kept;  // min(count, kCallEventsKept) events
};

extern "C" {
void call_events_clear();
CallLog call_events();
}
