// The metering state at every call and return of a differential build's
// metered code, recorded by unmetered entry and exit hooks
// (-finstrument-functions-after-inlining: the hooks are placed after the
// metering pass, at the entry of each function and after the commit at each
// return).
#pragma once

#include <cstddef>
#include <cstdint>

// What two builds must agree on at an event. After a return's commit, every
// field. At an entry, which follows only a flush, the optimised form may
// already have committed charges that the reference form still holds (it
// commits when the uncommitted fuel passes its bound, the reference form only
// at returns): there the budget less the pending fuel and the signature with
// the pending signature mixed in must agree, and the accumulators are left
// out.
struct CallEvent;
inline CallEvent comparable(const CallEvent &event);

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

inline CallEvent comparable(const CallEvent &event) {
  if (event.kind != 0) return event;
  return {event.kind,
          0,
          0,
          event.fuel_remaining - event.fuel_accumulator,
          event.signature ^ event.signature_accumulator,
          event.current_memory,
          event.total_memory,
          event.peak_memory};
}

// Every event since the last clear is counted and folded (its comparable
// part) into a digest; the first kCallEventsKept are kept, to show where two
// logs part.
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
