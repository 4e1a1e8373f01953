// Runs metered_case(n) of a metered unit for a few n and prints what each
// call charged, from the counters and from the thread's accumulators.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "metering/metering_runtime.h"

extern "C" uint64_t metered_case(uint64_t n);

int main() {
  __fuel_remaining = int64_t{1} << 50;
  for (uint64_t n : {0, 1, 2, 3, 7, 100, 1000}) {
    const int64_t budget = __fuel_remaining;
    const uint64_t signature = __runtime_signature;
    const uint64_t result = metered_case(n);
    std::printf("n=%" PRIu64 " fuel=%" PRId64 " signature=%016" PRIx64 " pending=%" PRId64 "/%" PRIu64
                " result=%" PRIu64 "\n",
                n, budget - __fuel_remaining, signature ^ __runtime_signature, __thread_local_fuel_used,
                __thread_local_runtime_signature, result);
  }
}
