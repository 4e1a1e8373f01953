#pragma once
// Single-source kernels. A .cu file that includes this header compiles
// unchanged with nvcc (to PTX) and as ordinary C++ into a CPU kernel module
// for the software GPU. Under nvcc the registration macros expand to nothing.
//
//   #include "vorn_kernel.h"
//   extern "C" __global__ void scale(float* v, float f, unsigned n) { ... }
//   VORN_REGISTER_KERNEL(scale)
//   __device__ unsigned long long counter;
//   VORN_REGISTER_GLOBAL(counter)
//
// On the CPU the blocks of a grid run in parallel, the threads of one block
// one after another. Block-wide barriers (__syncthreads, __syncwarp) cannot
// work that way: a block of more than one thread that reaches one fails its
// launch with an error instead of computing a wrong answer.

#if defined(__CUDACC__)

#define VORN_REGISTER_KERNEL(name)
#define VORN_REGISTER_GLOBAL(name)

#else  // CPU kernel module

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "softgpu/kernel_abi.h"

#define __global__
#define __device__
#define __host__
#define __constant__
#define __noinline__ __attribute__((noinline))
#define __forceinline__ inline __attribute__((always_inline))
#define __restrict__ __restrict
// One copy per pool thread: each pool thread runs one block at a time.
#define __shared__ static thread_local

struct uint3 {
  unsigned int x, y, z;
};
struct dim3 {
  unsigned int x = 1, y = 1, z = 1;
};

namespace vorn_kernel_detail {

#define VORN_KERNEL_HIDDEN __attribute__((visibility("hidden")))

// The index variables of the thread being run, set by the block runner. In
// static TLS (initial-exec): a few bytes, fast to reach, and out of the way of
// the sanitizers' tracking of dynamically allocated TLS.
#define VORN_KERNEL_TLS __attribute__((visibility("hidden"), tls_model("initial-exec")))
VORN_KERNEL_TLS inline thread_local uint3 thread_index{};
VORN_KERNEL_TLS inline thread_local uint3 block_index{};
VORN_KERNEL_TLS inline thread_local dim3 block_dim{};
VORN_KERNEL_TLS inline thread_local dim3 grid_dim{};

struct BarrierUnsupported {};

// A barrier is a no-op for a block of one thread; otherwise the block is abandoned.
inline void block_barrier() {
  if (block_dim.x * block_dim.y * block_dim.z > 1) throw BarrierUnsupported{};
}

// Registration into the module's own tables (module_table.cpp, one per module).
VORN_KERNEL_HIDDEN void register_kernel_entry(const VornKernelEntry& entry);
VORN_KERNEL_HIDDEN void register_global_entry(const VornGlobalEntry& entry);

template <typename Signature>
struct KernelTraits;

template <typename... Params>
struct KernelTraits<void (*)(Params...)> {
  using Values = std::tuple<std::remove_cvref_t<Params>...>;
  static constexpr VornKernelParam params[sizeof...(Params) + 1] = {
      {sizeof(std::remove_cvref_t<Params>), alignof(std::remove_cvref_t<Params>)}..., {0, 0}};

  template <std::size_t... I>
  static Values load(void* const* values, std::index_sequence<I...>) {
    return Values{*static_cast<const std::remove_cvref_t<Params>*>(values[I])...};
  }

  template <void (*Kernel)(Params...)>
  static int run(void* const* values, const VornLaunchShape* shape, uint64_t first_block, uint64_t end_block) {
    Values args = load(values, std::index_sequence_for<Params...>{});
    const VornDim3 g = shape->grid, b = shape->block;
    grid_dim = dim3{g.x, g.y, g.z};
    block_dim = dim3{b.x, b.y, b.z};
    try {
      for (uint64_t linear = first_block; linear < end_block; ++linear) {
        block_index = uint3{unsigned(linear % g.x), unsigned((linear / g.x) % g.y), unsigned(linear / (uint64_t(g.x) * g.y))};
        // Only the component that changes is stored: the x loop is the hot one.
        for (unsigned z = 0; z < b.z; ++z) {
          thread_index.z = z;
          for (unsigned y = 0; y < b.y; ++y) {
            thread_index.y = y;
            for (unsigned x = 0; x < b.x; ++x) {
              thread_index.x = x;
              std::apply(Kernel, args);
            }
          }
        }
      }
    } catch (const BarrierUnsupported&) {
      return VORN_RUN_BARRIER_UNSUPPORTED;
    } catch (...) {
      return VORN_RUN_FAILED;
    }
    return VORN_RUN_OK;
  }
};

template <auto Kernel>
bool register_kernel(const char* name) {
  using Traits = KernelTraits<decltype(Kernel)>;
  register_kernel_entry(VornKernelEntry{name, &Traits::template run<Kernel>, std::size(Traits::params) - 1, Traits::params});
  return true;
}

template <typename T>
bool register_global(const char* name, T& global) {
  register_global_entry(VornGlobalEntry{name, static_cast<void*>(&global), sizeof(T)});
  return true;
}

}  // namespace vorn_kernel_detail

#define threadIdx (::vorn_kernel_detail::thread_index)
#define blockIdx (::vorn_kernel_detail::block_index)
#define blockDim (::vorn_kernel_detail::block_dim)
#define gridDim (::vorn_kernel_detail::grid_dim)
#define warpSize 32

#define VORN_REGISTER_KERNEL(name) \
  [[maybe_unused]] static const bool vorn_registered_kernel_##name = ::vorn_kernel_detail::register_kernel<&name>(#name);
#define VORN_REGISTER_GLOBAL(name) \
  [[maybe_unused]] static const bool vorn_registered_global_##name = ::vorn_kernel_detail::register_global(#name, name);

inline void __syncthreads() { ::vorn_kernel_detail::block_barrier(); }
inline void __syncwarp(unsigned = 0xffffffffu) { ::vorn_kernel_detail::block_barrier(); }
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Device atomics are relaxed read-modify-writes, as on the GPU.
#define VORN_KERNEL_ATOMIC(fn, op, T)                                  \
  inline T fn(T* address, T value) {                                   \
    return std::atomic_ref<T>(*address).op(value, std::memory_order_relaxed); \
  }
#define VORN_KERNEL_ATOMIC_INTEGERS(fn, op)  \
  VORN_KERNEL_ATOMIC(fn, op, int)            \
  VORN_KERNEL_ATOMIC(fn, op, unsigned int)   \
  VORN_KERNEL_ATOMIC(fn, op, unsigned long long)
VORN_KERNEL_ATOMIC_INTEGERS(atomicAdd, fetch_add)
VORN_KERNEL_ATOMIC(atomicAdd, fetch_add, float)
VORN_KERNEL_ATOMIC(atomicAdd, fetch_add, double)
VORN_KERNEL_ATOMIC(atomicSub, fetch_sub, int)
VORN_KERNEL_ATOMIC(atomicSub, fetch_sub, unsigned int)
VORN_KERNEL_ATOMIC_INTEGERS(atomicAnd, fetch_and)
VORN_KERNEL_ATOMIC_INTEGERS(atomicOr, fetch_or)
VORN_KERNEL_ATOMIC_INTEGERS(atomicXor, fetch_xor)
VORN_KERNEL_ATOMIC_INTEGERS(atomicExch, exchange)
VORN_KERNEL_ATOMIC(atomicExch, exchange, float)
#undef VORN_KERNEL_ATOMIC_INTEGERS
#undef VORN_KERNEL_ATOMIC

#define VORN_KERNEL_ATOMIC_EXTREMUM(fn, T, better)                     \
  inline T fn(T* address, T value) {                                   \
    std::atomic_ref<T> cell(*address);                                 \
    T old = cell.load(std::memory_order_relaxed);                      \
    while (better(value, old) && !cell.compare_exchange_weak(old, value, std::memory_order_relaxed)) { \
    }                                                                  \
    return old;                                                        \
  }
#define VORN_KERNEL_LESS(a, b) ((a) < (b))
#define VORN_KERNEL_GREATER(a, b) ((a) > (b))
VORN_KERNEL_ATOMIC_EXTREMUM(atomicMin, int, VORN_KERNEL_LESS)
VORN_KERNEL_ATOMIC_EXTREMUM(atomicMin, unsigned int, VORN_KERNEL_LESS)
VORN_KERNEL_ATOMIC_EXTREMUM(atomicMin, unsigned long long, VORN_KERNEL_LESS)
VORN_KERNEL_ATOMIC_EXTREMUM(atomicMin, long long, VORN_KERNEL_LESS)
VORN_KERNEL_ATOMIC_EXTREMUM(atomicMax, int, VORN_KERNEL_GREATER)
VORN_KERNEL_ATOMIC_EXTREMUM(atomicMax, unsigned int, VORN_KERNEL_GREATER)
VORN_KERNEL_ATOMIC_EXTREMUM(atomicMax, unsigned long long, VORN_KERNEL_GREATER)
VORN_KERNEL_ATOMIC_EXTREMUM(atomicMax, long long, VORN_KERNEL_GREATER)
#undef VORN_KERNEL_ATOMIC_EXTREMUM
#undef VORN_KERNEL_LESS
#undef VORN_KERNEL_GREATER

#define VORN_KERNEL_ATOMIC_CAS(T)                                                   \
  inline T atomicCAS(T* address, T expected, T desired) {                           \
    std::atomic_ref<T>(*address).compare_exchange_strong(expected, desired, std::memory_order_relaxed); \
    return expected;                                                                \
  }
VORN_KERNEL_ATOMIC_CAS(int)
VORN_KERNEL_ATOMIC_CAS(unsigned int)
VORN_KERNEL_ATOMIC_CAS(unsigned long long)
#undef VORN_KERNEL_ATOMIC_CAS

// Wrapping increment and decrement, with the device's exact rules.
inline unsigned int atomicInc(unsigned int* address, unsigned int limit) {
  std::atomic_ref<unsigned int> cell(*address);
  unsigned int old = cell.load(std::memory_order_relaxed);
  while (!cell.compare_exchange_weak(old, old >= limit ? 0u : old + 1u, std::memory_order_relaxed)) {
  }
  return old;
}
inline unsigned int atomicDec(unsigned int* address, unsigned int limit) {
  std::atomic_ref<unsigned int> cell(*address);
  unsigned int old = cell.load(std::memory_order_relaxed);
  while (!cell.compare_exchange_weak(old, (old == 0u || old > limit) ? limit : old - 1u, std::memory_order_relaxed)) {
  }
  return old;
}

// Integer intrinsics, defined for every input as on the device.
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(unsigned(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll((unsigned long long)x); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned int __brev(unsigned int x) { return __builtin_bitreverse32(x); }
inline unsigned long long __brevll(unsigned long long x) { return __builtin_bitreverse64(x); }
inline unsigned int __umulhi(unsigned int a, unsigned int b) { return unsigned((uint64_t(a) * b) >> 32); }
inline int __mulhi(int a, int b) { return int((int64_t(a) * b) >> 32); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return (unsigned long long)(((unsigned __int128)a * b) >> 64);
}

// Fast-math intrinsics: the precise functions, which are within their error bounds.
inline float __expf(float x) { return expf(x); }
inline float __logf(float x) { return logf(x); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __powf(float x, float y) { return powf(x, y); }
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }  // NaN gives 0

// Device intrinsics with a plain CPU meaning.
template <typename T>
inline T __ldg(const T* address) {
  return *address;
}
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline float __fdividef(float a, float b) { return a / b; }
inline unsigned int __float_as_uint(float x) {
  unsigned int u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
inline float __uint_as_float(unsigned int u) {
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}
inline int __float_as_int(float x) { return int(__float_as_uint(x)); }
inline float __int_as_float(int i) { return __uint_as_float(unsigned(i)); }
template <typename T>
inline T min(T a, T b) {
  return b < a ? b : a;
}
template <typename T>
inline T max(T a, T b) {
  return a < b ? b : a;
}

#endif  // CPU kernel module
