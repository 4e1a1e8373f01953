// "scan_microkernel": the exact baseline's multiply-add kernel alone
// (vorn_scan::panel_products of kernels/product_scan_cpu.inc, compiled as
// the search compiles it), on the data the search gives it: one tile of 16
// queries against `panels` panels of 6 database vectors read in place, the
// chunk the search keeps in the second-level cache, `repeats` times over.
// Thread 0 of block 0 runs it; out[0 .. 15] receives the sums of the
// products, so that none of them is dropped.
#include "product_scan_cpu.h"

extern "C" __global__ void scan_microkernel(const float* tile, const float* database, unsigned int dims,
                                            unsigned int panels, unsigned int repeats, float* out) {
#if !defined(VORN_GPU_FORM)
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  using vorn_scan::Floats;
  Floats total = 0.0f;
  for (unsigned int repeat = 0; repeat < repeats; ++repeat) {
    for (unsigned int panel = 0; panel < panels; ++panel) {
      const float* rows[vorn_scan::kRows];
      for (unsigned int r = 0; r < vorn_scan::kRows; ++r)
        rows[r] = database + (unsigned long long)(panel * vorn_scan::kRows + r) * dims;
      Floats acc[vorn_scan::kRows];
      for (Floats& sum : acc) sum = 0.0f;
      vorn_scan::panel_products(tile, rows, 0, dims, acc);
      for (unsigned int r = 0; r < vorn_scan::kRows; ++r) total += acc[r];
    }
  }
  vorn_scan::store(out, total);
#else
  // The CPU form's kernel has no GPU form: a GPU runs the search's own.
  (void)tile, (void)database, (void)dims, (void)panels, (void)repeats, (void)out;
#endif
}
