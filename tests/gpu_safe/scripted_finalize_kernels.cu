// A module whose "finalize_kernel" reports a verdict chosen by the test and
// keeps what it was sent, so tests can check both sides of the finalize step.
#include "vorn_kernel.h"

__device__ unsigned long long scripted_verdict = 0;
VORN_REGISTER_GLOBAL(scripted_verdict)
__device__ unsigned long long received_fuel = 0;
VORN_REGISTER_GLOBAL(received_fuel)
__device__ unsigned long long finalize_runs = 0;
VORN_REGISTER_GLOBAL(finalize_runs)
// The device addresses of the three words of the last run, so a test can
// tell them apart when they are released.
__device__ unsigned long long fuel_word_address = 0;
VORN_REGISTER_GLOBAL(fuel_word_address)
__device__ unsigned long long scratch_word_address = 0;
VORN_REGISTER_GLOBAL(scratch_word_address)
__device__ unsigned long long verdict_word_address = 0;
VORN_REGISTER_GLOBAL(verdict_word_address)

extern "C" __global__ void empty_kernel() {}
VORN_REGISTER_KERNEL(empty_kernel)

extern "C" __global__ void finalize_kernel(unsigned long long* fuel, unsigned long long* scratch,
                                           unsigned long long* verdict) {
  received_fuel = *fuel;
  finalize_runs += 1;
  fuel_word_address = reinterpret_cast<unsigned long long>(fuel);
  scratch_word_address = reinterpret_cast<unsigned long long>(scratch);
  verdict_word_address = reinterpret_cast<unsigned long long>(verdict);
  *scratch = 0;
  *verdict = scripted_verdict;
}
VORN_REGISTER_KERNEL(finalize_kernel)
