// Runtime symbols that metered code calls and the exported counters it moves.
// All functions are C linkage; the thread-locals and functions are internal to
// the plug-in (hidden), the counters are exported so the host can read them.
// Their names are listed once in metering_symbols.h for the metering pass.
#pragma once

#include <cstdint>

#include "metering/metering_symbols.h"

#define VORN_METERING_HIDDEN __attribute__((visibility("hidden")))
#define VORN_METERING_EXPORT __attribute__((visibility("default")))

extern "C" {

// Per-thread fuel and signature accumulated by metered code between commits.
VORN_METERING_HIDDEN extern __thread int64_t __thread_local_fuel_used;
VORN_METERING_HIDDEN extern __thread uint64_t __thread_local_runtime_signature;

// Folds the calling thread's accumulated fuel and signature into the globals.
VORN_METERING_HIDDEN void __commit_tls(void);
// Draws `amount` (at least 1) from the budget; the draw that takes it below 0
// ends the process (__fuel_exhausted).
VORN_METERING_HIDDEN void __check_fuel(int64_t amount);
// The end of an overdrawn budget, called by a commit whose draw left it below
// 0 with the budget before that draw: when that was 0 or more, this commit
// exhausted it, and it flushes standard output, writes the signature line and
// ends the process at once with 87 (_exit: no exit handler runs); otherwise
// another commit is ending the process, and this thread waits for that.
[[noreturn]] VORN_METERING_HIDDEN void __fuel_exhausted(int64_t before);
VORN_METERING_HIDDEN void __account_alloc(uint64_t size);
VORN_METERING_HIDDEN void __account_dealloc(uint64_t size);
VORN_METERING_HIDDEN void __account_realloc(uint64_t old_size, uint64_t new_size);

// Exported counters (8 bytes each).
VORN_METERING_EXPORT extern int64_t __fuel_remaining;
VORN_METERING_EXPORT extern uint64_t __runtime_signature;
VORN_METERING_EXPORT extern int64_t __curr_memory_usage;
VORN_METERING_EXPORT extern uint64_t __total_memory_usage;
VORN_METERING_EXPORT extern int64_t __max_memory_usage;

}  // extern "C"
