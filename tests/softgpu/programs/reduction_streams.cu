// A block-wise sum in shared memory on two streams, each half of the data
// on its own stream, timed with events.
#include <cuda_runtime.h>

#include <vector>

#include "check.h"

__global__ void block_sums(const int* in, int* out, int n) {
  __shared__ int partial[256];
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  partial[threadIdx.x] = i < n ? in[i] : 0;
  __syncthreads();
  for (int stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0) out[blockIdx.x] = partial[0];
}

int main() {
  const int n = 1 << 16, half = n / 2, blocks = half / 256;
  std::vector<int> values(n);
  long long expected = 0;
  for (int i = 0; i < n; ++i) expected += values[i] = i % 7 - 3;
  int *in = nullptr, *sums = nullptr;
  CHECK(cudaMalloc(&in, n * sizeof(int)));
  CHECK(cudaMalloc(&sums, 2 * blocks * sizeof(int)));
  cudaStream_t streams[2];
  cudaEvent_t start, stop;
  CHECK(cudaEventCreate(&start));
  CHECK(cudaEventCreate(&stop));
  for (cudaStream_t& stream : streams) CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  CHECK(cudaEventRecord(start, streams[0]));
  CHECK(cudaStreamWaitEvent(streams[1], start, 0));
  for (int s = 0; s < 2; ++s) {
    CHECK(cudaMemcpyAsync(in + s * half, values.data() + s * half, half * sizeof(int), cudaMemcpyHostToDevice,
                          streams[s]));
    block_sums<<<blocks, 256, 0, streams[s]>>>(in + s * half, sums + s * blocks, half);
  }
  cudaEvent_t second_done;
  CHECK(cudaEventCreateWithFlags(&second_done, cudaEventDisableTiming));
  CHECK(cudaEventRecord(second_done, streams[1]));
  CHECK(cudaStreamWaitEvent(streams[0], second_done, 0));
  CHECK(cudaEventRecord(stop, streams[0]));
  CHECK(cudaEventSynchronize(stop));
  float milliseconds = -1;
  CHECK(cudaEventElapsedTime(&milliseconds, start, stop));
  EXPECT(milliseconds >= 0);
  std::vector<int> partial(2 * blocks);
  CHECK(cudaMemcpy(partial.data(), sums, partial.size() * sizeof(int), cudaMemcpyDeviceToHost));
  long long total = 0;
  for (int p : partial) total += p;
  EXPECT(total == expected);
  for (cudaStream_t stream : streams) CHECK(cudaStreamDestroy(stream));
  CHECK(cudaEventDestroy(start));
  CHECK(cudaEventDestroy(stop));
  CHECK(cudaEventDestroy(second_done));
  CHECK(cudaFree(in));
  CHECK(cudaFree(sums));
  std::printf("PASS reduction_streams\n");
  return 0;
}
