// A toolkit header vorn-kcc does not provide: refused by name.
#include <curand_kernel.h>

extern "C" __global__ void draw(float* out) { out[threadIdx.x] = 0; }
