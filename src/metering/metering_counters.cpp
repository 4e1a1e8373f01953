// The exported metering counters, with their initial values in the library image.
#include "metering/metering_runtime.h"

#ifndef VORN_SIGNATURE_SEED
#error "VORN_SIGNATURE_SEED must be set by the build"
#endif

extern "C" {
int64_t __fuel_remaining = 10000;
uint64_t __runtime_signature = VORN_SIGNATURE_SEED;
int64_t __curr_memory_usage = 0;
uint64_t __total_memory_usage = 0;
int64_t __max_memory_usage = 0;

// Hidden second names of the budget and the signature (metering_symbols.h).
VORN_METERING_HIDDEN extern int64_t __fuel_remaining_here __attribute__((alias("__fuel_remaining")));
VORN_METERING_HIDDEN extern uint64_t __runtime_signature_here __attribute__((alias("__runtime_signature")));

__thread int64_t __thread_local_fuel_used = 0;
__thread uint64_t __thread_local_runtime_signature = 0;
}
