// The entry and exit hooks of a differential build. Unmetered, not hooked
// themselves, and without allocation: they also run for the library's
// startup code, before any constructor of this unit.
#include "call_events.h"

#include <initializer_list>

#include "metering/metering_runtime.h"

namespace {

CallEvent events[kCallEventsKept];
uint64_t recorded = 0;
uint64_t digest = 0;

// splitmix64's finaliser, chained over the event's words.
__attribute__((no_instrument_function)) uint64_t mixed(uint64_t state, uint64_t word) {
  uint64_t z = state + word + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

__attribute__((no_instrument_function)) void record(uint64_t kind) {
  const CallEvent event{kind,
                        __thread_local_fuel_used,
                        __thread_local_runtime_signature,
                        __atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED),
                        __atomic_load_n(&__runtime_signature, __ATOMIC_RELAXED),
                        __atomic_load_n(&__curr_memory_usage, __ATOMIC_RELAXED),
                        __atomic_load_n(&__total_memory_usage, __ATOMIC_RELAXED),
                        __atomic_load_n(&__max_memory_usage, __ATOMIC_RELAXED)};
  const CallEvent compared = comparable(event);
  for (uint64_t word : {compared.kind, static_cast<uint64_t>(compared.fuel_accumulator), compared.signature_accumulator,
                        static_cast<uint64_t>(compared.fuel_remaining), compared.signature,
                        static_cast<uint64_t>(compared.current_memory), compared.total_memory,
                        static_cast<uint64_t>(compared.peak_memory)})
    digest = mixed(digest, word);
  if (recorded < kCallEventsKept) events[recorded] = event;
  ++recorded;
}

}  // namespace

extern "C" {

__attribute__((visibility("hidden"), no_instrument_function)) void __cyg_profile_func_enter(void *, void *) {
  record(0);
}

__attribute__((visibility("hidden"), no_instrument_function)) void __cyg_profile_func_exit(void *, void *) {
  record(1);
}

__attribute__((no_instrument_function)) void call_events_clear() {
  recorded = 0;
  digest = 0;
}

__attribute__((no_instrument_function)) CallLog call_events() { return {recorded, digest, events}; }

}  // extern "C"
