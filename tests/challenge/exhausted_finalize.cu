// A "finalize_kernel" whose device-side budget is always exhausted.
#include "vorn_kernel.h"

extern "C" __global__ void finalize_kernel(unsigned long long* fuel, unsigned long long* scratch,
                                           unsigned long long* verdict) {
  *verdict = 1;
}
VORN_REGISTER_KERNEL(finalize_kernel)
