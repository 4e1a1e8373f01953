// "finalize_kernel": the device side of the metering of GPU work.
//
// Device-side metering. The module keeps three device globals:
//   device_fuel_total      fuel charged to GPU work so far (starts at 0);
//   device_fuel_signature  the XOR of the block constants metered kernels
//                          entered (starts at 0);
//   device_fuel_budget     the most fuel GPU work may use (starts at the
//                          largest 64-bit value, i.e. no limit).
// The host sets the budget (and may reset the total) through the module:
// cuModuleGetGlobal_v2(module, "device_fuel_budget") gives the global's
// address, and an 8-byte host-to-device copy stores the new value.
// Kernels built through the kernel metering pass add their fuel and
// signature to the first two when their threads end.
//
// After every launch on a metered stream the GPU layer runs this kernel on one
// thread with three one-word buffers:
//   fuel     the GPU layer's pending fuel (BLAS charges since the last step);
//   scratch  0 on entry; receives the new total (for inspection only);
//   verdict  0 on entry; set to 1 when the total exceeds the budget.
// The fuel word is added to the total, saturating rather than wrapping so
// that an enormous charge cannot bring the total back under the budget.

// The total and signature, which every thread's commit writes, share one
// cache line; the budget, which the kernels' checks read all the time, has a
// line of its own: on the same line, each commit on one core took the line
// from the others' checks (at 6 CPU threads the exact baseline ran 1.5 times
// as long).
__device__ __align__(64) unsigned long long device_fuel_total = 0;
__device__ unsigned long long device_fuel_signature = 0;
__device__ __align__(64) unsigned long long device_fuel_budget = ~0ull;

__device__ unsigned long long add_fuel_saturating(unsigned long long amount) {
  unsigned long long seen = atomicCAS(&device_fuel_total, 0ull, 0ull);  // an atomic read
  for (;;) {
    const unsigned long long total = amount > ~0ull - seen ? ~0ull : seen + amount;
    const unsigned long long before = atomicCAS(&device_fuel_total, seen, total);
    if (before == seen) return total;
    seen = before;
  }
}

extern "C" __global__ void finalize_kernel(unsigned long long* fuel, unsigned long long* scratch,
                                           unsigned long long* verdict) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  const unsigned long long total = add_fuel_saturating(*fuel);
  *scratch = total;
  if (total > device_fuel_budget) *verdict = 1;
}
