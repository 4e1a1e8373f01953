// PTX assembly has no CPU form: vorn-kcc refuses it at its line.
extern "C" __global__ void lane_of(unsigned* out) {
  unsigned lane;
  asm volatile("mov.u32 %0, %%laneid;" : "=r"(lane));
  out[threadIdx.x] = lane;
}
