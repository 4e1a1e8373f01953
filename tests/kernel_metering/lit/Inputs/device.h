// The few device declarations the tests' kernels need, for clang's CUDA
// device compilation without the toolkit's headers (-nocudainc).
#pragma once

#define __global__ __attribute__((global))
#define __device__ __attribute__((device))
#define __shared__ __attribute__((shared))
#define __noinline__ __attribute__((noinline))

static __device__ inline unsigned thread_x() { return __nvvm_read_ptx_sreg_tid_x(); }
static __device__ inline unsigned block_x() { return __nvvm_read_ptx_sreg_ctaid_x(); }
static __device__ inline unsigned block_dim_x() { return __nvvm_read_ptx_sreg_ntid_x(); }
static __device__ inline void sync_threads() { __nvvm_bar_sync(0); }

static __device__ inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
  return __nvvm_atom_add_gen_ll((long long*)address, (long long)value);
}
