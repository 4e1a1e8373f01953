// A metered module for the launch and device fuel counts: every launch of
// `churn` with the same arguments charges the same device fuel.
extern "C" __global__ void churn(unsigned* out, unsigned count) {
  unsigned value = threadIdx.x;
#pragma unroll 1
  for (unsigned i = 0; i < count; ++i) value = value * 2654435761u + i;
  out[blockIdx.x * blockDim.x + threadIdx.x] = value;
}
