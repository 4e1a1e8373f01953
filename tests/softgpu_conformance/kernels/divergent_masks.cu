// Which lanes of a warp run together: __activemask() in the two sides of a
// branch, after they join, in a loop the lanes leave at different rounds, and
// after some lanes have returned. Four masks per thread.
#include <cuda_runtime.h>

extern "C" __global__ void divergent_masks(unsigned int* masks) {
  const unsigned int lane = threadIdx.x % 32, i = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned int branch = 0;
  // Different work on each side, so that the compiler keeps them apart.
  if (lane % 2) branch = __activemask();
  else if (lane % 4 == 0) branch = ~__activemask();
  masks[4 * i] = branch;
  masks[4 * i + 1] = __activemask();
  unsigned int last_round = 0;
  for (unsigned int round = 0; round <= lane % 3; ++round) last_round = __activemask();
  masks[4 * i + 2] = last_round;
  if (lane >= 20) return;
  masks[4 * i + 3] = __activemask();
}

// Lane 0 of each warp asks while the others spin, sleeping, until it has
// answered: the sleeping lanes are elsewhere, and do not hold it back.
extern "C" __global__ void sleeping_lanes(unsigned int* masks, volatile int* answered) {
  const unsigned int lane = threadIdx.x % 32, warp = threadIdx.x / 32;
  if (lane == 0) {
    masks[threadIdx.x] = __activemask();
    answered[warp] = 1;
    return;
  }
  while (answered[warp] == 0) __nanosleep(100);
  masks[threadIdx.x] = __activemask();
}

// A loop whose body asks at its top and in a branch: the lanes that skip the
// branch wait for it before the next round, so the top sees the whole warp
// every round (two masks per thread and round).
extern "C" __global__ void loop_masks(unsigned int* masks, int rounds) {
  const unsigned int lane = threadIdx.x % 32;
  unsigned int* mine = masks + 2 * rounds * threadIdx.x;
  for (int round = 0; round < rounds; ++round) {
    mine[2 * round] = __activemask();
    if ((lane + round) % 4 == 0) mine[2 * round + 1] = ~__activemask();
  }
}
