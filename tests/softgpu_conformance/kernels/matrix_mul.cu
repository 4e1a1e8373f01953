// C = A * B with square shared tiles of a template size (the samples'
// matrixMul): wA and wB are the widths of A and B.
#include <cuda_runtime.h>

template <int BLOCK_SIZE>
__global__ void matrix_mul(float* C, const float* A, const float* B, int wA, int wB) {
  const int bx = blockIdx.x, by = blockIdx.y, tx = threadIdx.x, ty = threadIdx.y;
  const int a_begin = wA * BLOCK_SIZE * by, a_end = a_begin + wA - 1, a_step = BLOCK_SIZE;
  const int b_begin = BLOCK_SIZE * bx, b_step = BLOCK_SIZE * wB;
  float sum = 0;
  for (int a = a_begin, b = b_begin; a <= a_end; a += a_step, b += b_step) {
    __shared__ float As[BLOCK_SIZE][BLOCK_SIZE];
    __shared__ float Bs[BLOCK_SIZE][BLOCK_SIZE];
    As[ty][tx] = A[a + wA * ty + tx];
    Bs[ty][tx] = B[b + wB * ty + tx];
    __syncthreads();
#pragma unroll
    for (int k = 0; k < BLOCK_SIZE; ++k) sum += As[ty][k] * Bs[k][tx];
    __syncthreads();
  }
  C[wB * BLOCK_SIZE * by + BLOCK_SIZE * bx + wB * ty + tx] = sum;
}

template __global__ void matrix_mul<16>(float*, const float*, const float*, int, int);
template __global__ void matrix_mul<32>(float*, const float*, const float*, int, int);
