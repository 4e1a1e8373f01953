// A kernel that calls the C library's math: correctly rounded functions
// (sqrtf, floorf) and others (expf, sinf, log, powf).
extern "C" __global__ void transcendental(const float* in, float* out, double* wide, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float x = in[i];
  out[i] = expf(x) + sinf(x) + powf(x, 1.5f) + sqrtf(x) + floorf(x);
  wide[i] = log((double)x) + cos((double)x);
}
