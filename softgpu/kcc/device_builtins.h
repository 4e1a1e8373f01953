// The device built-ins of CUDA C++ for vorn-kcc, which includes this file
// before every source it compiles (clang's CUDA device compilation with
// -nocudainc: no toolkit header is read). Written from the documented
// behaviour of each built-in; what needs the running block (indices,
// barriers, warp operations) is a clang NVPTX builtin that the kernel
// lowering turns into the CPU form.
#pragma once
#pragma clang system_header

#include <math.h>  // INFINITY, NAN and the host declarations beside the device ones below
#include <stddef.h>
#include <stdint.h>

#define __host__ __attribute__((host))
#define __device__ __attribute__((device))
#define __global__ __attribute__((global))
#define __shared__ __attribute__((shared))
#define __constant__ __attribute__((constant))
#define __managed__ __attribute__((managed))
#define __launch_bounds__(...) __attribute__((launch_bounds(__VA_ARGS__)))
#define __forceinline__ __inline__ __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __restrict__ __restrict
#define __align__(n) __attribute__((aligned(n)))
// A kernel's parameters are the launch's own copy already.
#define __grid_constant__
#define __CUDACC__ 1
#define __VORN_DEVICE__ 1

#define __VORN_D static __device__ __forceinline__
#define __VORN_HD static __host__ __device__ __forceinline__

// ---------------------------------------------------------------- vector types
#define __VORN_VECTOR_TYPES(T, name, a2, a4)                                    \
  struct __attribute__((aligned(sizeof(T)))) name##1 {                          \
    T x;                                                                        \
  };                                                                            \
  struct __attribute__((aligned(a2))) name##2 {                                 \
    T x, y;                                                                     \
  };                                                                            \
  struct name##3 {                                                              \
    T x, y, z;                                                                  \
  };                                                                            \
  struct __attribute__((aligned(a4))) name##4 {                                 \
    T x, y, z, w;                                                               \
  };                                                                            \
  __VORN_HD name##1 make_##name##1(T x) { return name##1 {x}; }                 \
  __VORN_HD name##2 make_##name##2(T x, T y) { return name##2 {x, y}; }         \
  __VORN_HD name##3 make_##name##3(T x, T y, T z) { return name##3 {x, y, z}; } \
  __VORN_HD name##4 make_##name##4(T x, T y, T z, T w) { return name##4 {x, y, z, w}; }
__VORN_VECTOR_TYPES(char, char, 2, 4)
__VORN_VECTOR_TYPES(unsigned char, uchar, 2, 4)
__VORN_VECTOR_TYPES(short, short, 4, 8)
__VORN_VECTOR_TYPES(unsigned short, ushort, 4, 8)
__VORN_VECTOR_TYPES(int, int, 8, 16)
__VORN_VECTOR_TYPES(unsigned int, uint, 8, 16)
__VORN_VECTOR_TYPES(long, long, 16, 16)
__VORN_VECTOR_TYPES(unsigned long, ulong, 16, 16)
__VORN_VECTOR_TYPES(long long, longlong, 16, 16)
__VORN_VECTOR_TYPES(unsigned long long, ulonglong, 16, 16)
__VORN_VECTOR_TYPES(float, float, 8, 16)
__VORN_VECTOR_TYPES(double, double, 16, 16)
#undef __VORN_VECTOR_TYPES

struct dim3 {
  unsigned int x, y, z;
  __host__ __device__ constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
  __host__ __device__ constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  __host__ __device__ constexpr operator uint3() const { return uint3{x, y, z}; }
};

// ---------------------------------------------------------------- index variables
// Each component reads its special register; the objects themselves have no storage.
#define __VORN_INDEX_VARIABLE(type_name, variable, reg)                                                  \
  struct type_name {                                                                                     \
    __declspec(property(get = read_x)) unsigned int x;                                                   \
    __declspec(property(get = read_y)) unsigned int y;                                                   \
    __declspec(property(get = read_z)) unsigned int z;                                                   \
    static __device__ __forceinline__ unsigned int read_x() { return __nvvm_read_ptx_sreg_##reg##_x(); } \
    static __device__ __forceinline__ unsigned int read_y() { return __nvvm_read_ptx_sreg_##reg##_y(); } \
    static __device__ __forceinline__ unsigned int read_z() { return __nvvm_read_ptx_sreg_##reg##_z(); } \
    __device__ operator dim3() const { return dim3(read_x(), read_y(), read_z()); }                      \
    __device__ operator uint3() const { return uint3{read_x(), read_y(), read_z()}; }                    \
                                                                                                         \
   private:                                                                                              \
    __device__ type_name() = delete;                                                                     \
    __device__ type_name(const type_name&) = delete;                                                     \
    __device__ void operator=(const type_name&) const = delete;                                          \
    __device__ type_name* operator&() const = delete;                                                    \
  };                                                                                                     \
  extern const __device__ type_name variable;
__VORN_INDEX_VARIABLE(__vorn_thread_index, threadIdx, tid)
__VORN_INDEX_VARIABLE(__vorn_block_index, blockIdx, ctaid)
__VORN_INDEX_VARIABLE(__vorn_block_dim, blockDim, ntid)
__VORN_INDEX_VARIABLE(__vorn_grid_dim, gridDim, nctaid)
#undef __VORN_INDEX_VARIABLE
constexpr int warpSize = 32;

// ---------------------------------------------------------------- the runtime's own
extern "C" __device__ unsigned int __vorn_activemask(void);
extern "C" __device__ void __vorn_nanosleep(unsigned int nanoseconds);
extern "C" __device__ int vprintf(const char* format, const char* arguments);
extern "C" __device__ int printf(const char* format, ...);
extern "C" __device__ void __assertfail(const char* message, const char* file, unsigned int line, const char* function,
                                        size_t char_size) __attribute__((noreturn));
// <assert.h>'s assert calls __assert_fail; in device code that is this one.
extern "C" __device__ inline void __assert_fail(const char* message, const char* file, unsigned int line,
                                                const char* function) {
  __assertfail(message, file, line, function, 1);
}
extern "C" __device__ void* malloc(size_t bytes);
extern "C" __device__ void free(void* pointer);
extern "C" __device__ void* memcpy(void* to, const void* from, size_t bytes);
extern "C" __device__ void* memset(void* to, int value, size_t bytes);

// ---------------------------------------------------------------- barriers and fences
__VORN_D int __syncthreads_count(int predicate) { return __nvvm_bar0_popc(predicate); }
__VORN_D int __syncthreads_and(int predicate) { return __nvvm_bar0_and(predicate); }
__VORN_D int __syncthreads_or(int predicate) { return __nvvm_bar0_or(predicate); }
__VORN_D void __syncwarp(unsigned int mask = 0xffffffffu) { __nvvm_bar_warp_sync(mask); }
__VORN_D void __threadfence_block() { __nvvm_membar_cta(); }
__VORN_D void __threadfence() { __nvvm_membar_gl(); }
__VORN_D void __threadfence_system() { __nvvm_membar_sys(); }
__VORN_D void __trap() { __builtin_trap(); }
// The profiler's counters: no profiler counts here.
__VORN_D void __prof_trigger(int counter) { (void)counter; }
__VORN_D void __nanosleep(unsigned int nanoseconds) { __vorn_nanosleep(nanoseconds); }
__VORN_D long long clock64() { return (long long)__nvvm_read_ptx_sreg_clock64(); }
__VORN_D int clock() { return (int)__nvvm_read_ptx_sreg_clock(); }

// ---------------------------------------------------------------- address spaces
// A block's shared memory is a window of the device's per-block maximum
// (kMaxBlockSharedBytes), the block's own while it runs; a shared address is
// the offset into it, the same for a variable in every block. Global,
// constant and local memory are ordinary addresses of the process, so their
// addresses are the generic ones.
extern "C" __device__ char* __vorn_shared_window(void);
#define __VORN_SHARED_WINDOW_BYTES 101376u
__VORN_D size_t __cvta_generic_to_shared(const void* pointer) {
  return (size_t)((const char*)pointer - __vorn_shared_window());
}
__VORN_D void* __cvta_shared_to_generic(size_t address) { return __vorn_shared_window() + address; }
__VORN_D unsigned int __isShared(const void* pointer) {
  return __cvta_generic_to_shared(pointer) < __VORN_SHARED_WINDOW_BYTES;
}
__VORN_D size_t __cvta_generic_to_global(const void* pointer) { return (size_t)pointer; }
__VORN_D size_t __cvta_generic_to_constant(const void* pointer) { return (size_t)pointer; }
__VORN_D size_t __cvta_generic_to_local(const void* pointer) { return (size_t)pointer; }
__VORN_D void* __cvta_global_to_generic(size_t address) { return (void*)address; }
__VORN_D void* __cvta_constant_to_generic(size_t address) { return (void*)address; }
__VORN_D void* __cvta_local_to_generic(size_t address) { return (void*)address; }
// The driver knows the rest: the thread's stack and frames are local, a
// module's __constant__ variables constant, every other live allocation and
// module variable global (a pointer to none of them is in no space).
extern "C" __device__ unsigned int __vorn_is_global(const void* pointer);
extern "C" __device__ unsigned int __vorn_is_constant(const void* pointer);
extern "C" __device__ unsigned int __vorn_is_local(const void* pointer);
__VORN_D unsigned int __isGlobal(const void* pointer) { return __vorn_is_global(pointer); }
__VORN_D unsigned int __isConstant(const void* pointer) { return __vorn_is_constant(pointer); }
__VORN_D unsigned int __isLocal(const void* pointer) { return __vorn_is_local(pointer); }

// ---------------------------------------------------------------- warp operations
__VORN_D unsigned int __activemask() { return __vorn_activemask(); }
__VORN_D int __all_sync(unsigned int mask, int predicate) { return __nvvm_vote_all_sync(mask, predicate); }
__VORN_D int __any_sync(unsigned int mask, int predicate) { return __nvvm_vote_any_sync(mask, predicate); }
__VORN_D int __uni_sync(unsigned int mask, int predicate) { return __nvvm_vote_uni_sync(mask, predicate); }
__VORN_D unsigned int __ballot_sync(unsigned int mask, int predicate) {
  return __nvvm_vote_ballot_sync(mask, predicate);
}

// shfl.sync's c operand: the segment mask from the width, and the clamp lane.
#define __VORN_SHUFFLES(T, bits)                                                                                    \
  __VORN_D T __shfl_sync(unsigned int mask, T value, int lane, int width = warpSize) {                              \
    return __vorn_shuffle<T>(mask, value, [&](unsigned v) {                                                         \
      return __nvvm_shfl_sync_idx_i32(mask, v, lane, ((warpSize - width) << 8) | 0x1f);                             \
    });                                                                                                             \
  }                                                                                                                 \
  __VORN_D T __shfl_up_sync(unsigned int mask, T value, unsigned int delta, int width = warpSize) {                 \
    return __vorn_shuffle<T>(                                                                                       \
        mask, value, [&](unsigned v) { return __nvvm_shfl_sync_up_i32(mask, v, delta, (warpSize - width) << 8); }); \
  }                                                                                                                 \
  __VORN_D T __shfl_down_sync(unsigned int mask, T value, unsigned int delta, int width = warpSize) {               \
    return __vorn_shuffle<T>(mask, value, [&](unsigned v) {                                                         \
      return __nvvm_shfl_sync_down_i32(mask, v, delta, ((warpSize - width) << 8) | 0x1f);                           \
    });                                                                                                             \
  }                                                                                                                 \
  __VORN_D T __shfl_xor_sync(unsigned int mask, T value, int lane_mask, int width = warpSize) {                     \
    return __vorn_shuffle<T>(mask, value, [&](unsigned v) {                                                         \
      return __nvvm_shfl_sync_bfly_i32(mask, v, lane_mask, ((warpSize - width) << 8) | 0x1f);                       \
    });                                                                                                             \
  }

// A value of any width moves as 32-bit words.
template <typename T, typename Move>
__device__ __forceinline__ T __vorn_shuffle(unsigned int, T value, Move move) {
  static_assert(sizeof(T) % 4 == 0 || sizeof(T) < 4, "shuffled values are whole 32-bit words or smaller");
  constexpr unsigned kWords = sizeof(T) < 4 ? 1 : sizeof(T) / 4;
  unsigned parts[kWords] = {};
  __builtin_memcpy(parts, &value, sizeof(T));
  for (unsigned i = 0; i < kWords; ++i) parts[i] = (unsigned)move(parts[i]);
  T result;
  __builtin_memcpy(&result, parts, sizeof(T));
  return result;
}
__VORN_SHUFFLES(int, 32)
__VORN_SHUFFLES(unsigned int, 32)
__VORN_SHUFFLES(long, 64)
__VORN_SHUFFLES(unsigned long, 64)
__VORN_SHUFFLES(long long, 64)
__VORN_SHUFFLES(unsigned long long, 64)
__VORN_SHUFFLES(float, 32)
__VORN_SHUFFLES(double, 64)
#undef __VORN_SHUFFLES

#define __VORN_MATCH(T)                                                                \
  __VORN_D unsigned int __match_any_sync(unsigned int mask, T value) {                 \
    unsigned long long bits = 0;                                                       \
    __builtin_memcpy(&bits, &value, sizeof(T));                                        \
    return __nvvm_match_any_sync_i64(mask, bits);                                      \
  }                                                                                    \
  __VORN_D unsigned int __match_all_sync(unsigned int mask, T value, int* predicate) { \
    unsigned long long bits = 0;                                                       \
    __builtin_memcpy(&bits, &value, sizeof(T));                                        \
    return __nvvm_match_all_sync_i64p(mask, bits, predicate);                          \
  }
__VORN_MATCH(int)
__VORN_MATCH(unsigned int)
__VORN_MATCH(long)
__VORN_MATCH(unsigned long)
__VORN_MATCH(long long)
__VORN_MATCH(unsigned long long)
__VORN_MATCH(float)
__VORN_MATCH(double)
#undef __VORN_MATCH

__VORN_D unsigned int __reduce_add_sync(unsigned int mask, unsigned int value) {
  return __nvvm_redux_sync_add(value, mask);
}
__VORN_D int __reduce_add_sync(unsigned int mask, int value) { return __nvvm_redux_sync_add(value, mask); }
__VORN_D unsigned int __reduce_min_sync(unsigned int mask, unsigned int value) {
  return __nvvm_redux_sync_umin(value, mask);
}
__VORN_D int __reduce_min_sync(unsigned int mask, int value) { return __nvvm_redux_sync_min(value, mask); }
__VORN_D unsigned int __reduce_max_sync(unsigned int mask, unsigned int value) {
  return __nvvm_redux_sync_umax(value, mask);
}
__VORN_D int __reduce_max_sync(unsigned int mask, int value) { return __nvvm_redux_sync_max(value, mask); }
__VORN_D unsigned int __reduce_and_sync(unsigned int mask, unsigned int value) {
  return __nvvm_redux_sync_and(value, mask);
}
__VORN_D unsigned int __reduce_or_sync(unsigned int mask, unsigned int value) {
  return __nvvm_redux_sync_or(value, mask);
}
__VORN_D unsigned int __reduce_xor_sync(unsigned int mask, unsigned int value) {
  return __nvvm_redux_sync_xor(value, mask);
}

// ---------------------------------------------------------------- atomics
// Device atomics are relaxed read-modify-writes; the _block and _system forms
// are the same operation here (one coherent memory).
#define __VORN_ATOMIC_SCOPES(ret, name, params, body) \
  __VORN_D ret name params body __VORN_D ret name##_block params body __VORN_D ret name##_system params body
#define __VORN_FETCH(name, builtin, T) \
  __VORN_ATOMIC_SCOPES(T, name, (T * address, T value), { return builtin(address, value, __ATOMIC_RELAXED); })
#define __VORN_FETCH_INTEGERS(name, builtin) \
  __VORN_FETCH(name, builtin, int)           \
  __VORN_FETCH(name, builtin, unsigned int)  \
  __VORN_FETCH(name, builtin, unsigned long long)
__VORN_FETCH_INTEGERS(atomicAdd, __atomic_fetch_add)
__VORN_FETCH(atomicSub, __atomic_fetch_sub, int)
__VORN_FETCH(atomicSub, __atomic_fetch_sub, unsigned int)
__VORN_FETCH_INTEGERS(atomicAnd, __atomic_fetch_and)
__VORN_FETCH_INTEGERS(atomicOr, __atomic_fetch_or)
__VORN_FETCH_INTEGERS(atomicXor, __atomic_fetch_xor)
__VORN_FETCH_INTEGERS(atomicExch, __atomic_exchange_n)
__VORN_FETCH_INTEGERS(atomicMin, __atomic_fetch_min)
__VORN_FETCH_INTEGERS(atomicMax, __atomic_fetch_max)
__VORN_FETCH(atomicMin, __atomic_fetch_min, long long)
__VORN_FETCH(atomicMax, __atomic_fetch_max, long long)
#undef __VORN_FETCH_INTEGERS
#undef __VORN_FETCH

// Read-modify-writes as compare-and-swap loops on the value's bits.
#define __VORN_CAS_LOOP(T, Bits, name, update)                                                               \
  __VORN_ATOMIC_SCOPES(T, name, (T * address, T value), {                                                    \
    Bits* cell = (Bits*)address;                                                                             \
    Bits old_bits = __atomic_load_n(cell, __ATOMIC_RELAXED);                                                 \
    for (;;) {                                                                                               \
      T old;                                                                                                 \
      __builtin_memcpy(&old, &old_bits, sizeof old);                                                         \
      T next = update;                                                                                       \
      Bits next_bits;                                                                                        \
      __builtin_memcpy(&next_bits, &next, sizeof next);                                                      \
      if (__atomic_compare_exchange_n(cell, &old_bits, next_bits, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) \
        return old;                                                                                          \
    }                                                                                                        \
  })
__VORN_CAS_LOOP(float, unsigned int, atomicAdd, old + value)
__VORN_CAS_LOOP(double, unsigned long long, atomicAdd, old + value)
__VORN_CAS_LOOP(float, unsigned int, atomicExch, value)
__VORN_CAS_LOOP(double, unsigned long long, atomicExch, value)
// The device's wrapping counters.
__VORN_CAS_LOOP(unsigned int, unsigned int, atomicInc, old >= value ? 0u : old + 1u)
__VORN_CAS_LOOP(unsigned int, unsigned int, atomicDec, (old == 0u || old > value) ? value : old - 1u)
#undef __VORN_CAS_LOOP

#define __VORN_CAS(T)                                                                                 \
  __VORN_ATOMIC_SCOPES(T, atomicCAS, (T * address, T compare, T value), {                             \
    __atomic_compare_exchange_n(address, &compare, value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
    return compare;                                                                                   \
  })
__VORN_CAS(int)
__VORN_CAS(unsigned int)
__VORN_CAS(unsigned long long)
#undef __VORN_CAS

// ---------------------------------------------------------------- integer intrinsics
__VORN_D int __popc(unsigned int x) { return __builtin_popcount(x); }
__VORN_D int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
__VORN_D int __clz(int x) { return x == 0 ? 32 : __builtin_clz((unsigned int)x); }
__VORN_D int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll((unsigned long long)x); }
__VORN_D int __ffs(int x) { return __builtin_ffs(x); }
__VORN_D int __ffsll(long long x) { return __builtin_ffsll(x); }
__VORN_D unsigned int __brev(unsigned int x) { return __builtin_bitreverse32(x); }
__VORN_D unsigned long long __brevll(unsigned long long x) { return __builtin_bitreverse64(x); }
__VORN_D unsigned int __umulhi(unsigned int a, unsigned int b) {
  return (unsigned int)(((unsigned long long)a * b) >> 32);
}
__VORN_D int __mulhi(int a, int b) { return (int)(((long long)a * b) >> 32); }
__VORN_D unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return (unsigned long long)(((unsigned __int128)a * b) >> 64);
}
__VORN_D long long __mul64hi(long long a, long long b) { return (long long)(((__int128)a * b) >> 64); }
// 24-bit products: the low 24 bits of each operand (sign-extended for __mul24), the low 32 bits of the product.
__VORN_D unsigned int __umul24(unsigned int a, unsigned int b) { return (a & 0xffffffu) * (b & 0xffffffu); }
__VORN_D int __mul24(int a, int b) { return (int)((unsigned int)((a << 8) >> 8) * (unsigned int)((b << 8) >> 8)); }
__VORN_D unsigned int __sad(int a, int b, unsigned int c) { return c + (unsigned int)(a > b ? a - b : b - a); }
__VORN_D unsigned int __usad(unsigned int a, unsigned int b, unsigned int c) { return c + (a > b ? a - b : b - a); }
__VORN_D unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
  const unsigned long long bytes = ((unsigned long long)y << 32) | x;
  unsigned int result = 0;
  for (int i = 0; i < 4; ++i) result |= (unsigned int)((bytes >> (((s >> (4 * i)) & 7) * 8)) & 0xff) << (8 * i);
  return result;
}
__VORN_D int __hadd(int a, int b) { return (int)(((long long)a + b) >> 1); }
__VORN_D int __rhadd(int a, int b) { return (int)(((long long)a + b + 1) >> 1); }
__VORN_D unsigned int __uhadd(unsigned int a, unsigned int b) {
  return (unsigned int)(((unsigned long long)a + b) >> 1);
}
__VORN_D unsigned int __urhadd(unsigned int a, unsigned int b) {
  return (unsigned int)(((unsigned long long)a + b + 1) >> 1);
}

template <unsigned long Bytes>
struct __vorn_word;  // atomic values are 2, 4 or 8 bytes
template <>
struct __vorn_word<4> {
  using type = unsigned int;
};
template <>
struct __vorn_word<8> {
  using type = unsigned long long;
};
// A read-modify-write of any 4- or 8-byte value as a compare-and-swap loop
// on its bits, and of a 2-byte value as one on the aligned word holding it
// (the device has no 16-bit compare-and-swap): the 16-bit and pair types of
// cuda_fp16.h and cuda_bf16.h.
template <typename T, typename Update>
__device__ __forceinline__ T __vorn_atomic_update(T* address, Update update) {
  if constexpr (sizeof(T) == 2) {
    unsigned int* cell = (unsigned int*)((unsigned long long)address & ~3ull);
    const unsigned int shift = ((unsigned long long)address & 2u) * 8u;
    unsigned int old_word = __atomic_load_n(cell, __ATOMIC_RELAXED);
    for (;;) {
      const unsigned short old_bits = (unsigned short)(old_word >> shift);
      T old;
      __builtin_memcpy(&old, &old_bits, 2);
      const T next = update(old);
      unsigned short next_bits;
      __builtin_memcpy(&next_bits, &next, 2);
      const unsigned int next_word = (old_word & ~(0xffffu << shift)) | ((unsigned int)next_bits << shift);
      if (__atomic_compare_exchange_n(cell, &old_word, next_word, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return old;
    }
  } else {
    using Bits = typename __vorn_word<sizeof(T)>::type;
    Bits* cell = (Bits*)address;
    Bits old_bits = __atomic_load_n(cell, __ATOMIC_RELAXED);
    for (;;) {
      T old;
      __builtin_memcpy(&old, &old_bits, sizeof old);
      const T next = update(old);
      Bits next_bits;
      __builtin_memcpy(&next_bits, &next, sizeof next);
      if (__atomic_compare_exchange_n(cell, &old_bits, next_bits, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return old;
    }
  }
}

// The 16-bit compare-and-swap, on the aligned word that holds the value.
__VORN_ATOMIC_SCOPES(unsigned short, atomicCAS, (unsigned short* address, unsigned short compare, unsigned short value),
                     {
                       return __vorn_atomic_update(address,
                                                   [&](unsigned short old) { return old == compare ? value : old; });
                     })
#undef __VORN_ATOMIC_SCOPES

// ---------------------------------------------------------------- more integer intrinsics
// Dot products of bytes (and of halfwords with bytes) accumulated onto c.
__VORN_D int __dp4a(int a, int b, int c) {
  for (int i = 0; i < 32; i += 8) c += (int)(signed char)(a >> i) * (int)(signed char)(b >> i);
  return c;
}
__VORN_D unsigned int __dp4a(unsigned int a, unsigned int b, unsigned int c) {
  for (int i = 0; i < 32; i += 8) c += ((a >> i) & 0xffu) * ((b >> i) & 0xffu);
  return c;
}
__VORN_D int __dp4a(char4 a, char4 b, int c) { return c + a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }
__VORN_D unsigned int __dp4a(uchar4 a, uchar4 b, unsigned int c) {
  return c + (unsigned int)(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w);
}
// a's two halfwords times two bytes of b: its low two (_lo) or high two (_hi).
__VORN_D int __vorn_dp2a(int a, int b, int c, int first_byte) {
  return c + (int)(short)a * (int)(signed char)(b >> (8 * first_byte)) +
         (int)(short)(a >> 16) * (int)(signed char)(b >> (8 * first_byte + 8));
}
__VORN_D unsigned int __vorn_dp2a(unsigned int a, unsigned int b, unsigned int c, int first_byte) {
  return c + (a & 0xffffu) * ((b >> (8 * first_byte)) & 0xffu) + (a >> 16) * ((b >> (8 * first_byte + 8)) & 0xffu);
}
__VORN_D int __dp2a_lo(int a, int b, int c) { return __vorn_dp2a(a, b, c, 0); }
__VORN_D int __dp2a_hi(int a, int b, int c) { return __vorn_dp2a(a, b, c, 2); }
__VORN_D unsigned int __dp2a_lo(unsigned int a, unsigned int b, unsigned int c) { return __vorn_dp2a(a, b, c, 0); }
__VORN_D unsigned int __dp2a_hi(unsigned int a, unsigned int b, unsigned int c) { return __vorn_dp2a(a, b, c, 2); }

// Shifts of the 64-bit hi:lo: the high word after a left shift, the low word
// after a right shift; the amount wraps at 32, or (the c forms) is clamped to 32.
__VORN_D unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
  return (unsigned int)((((unsigned long long)hi << 32 | lo) << (shift & 31)) >> 32);
}
__VORN_D unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
  return (unsigned int)((((unsigned long long)hi << 32 | lo) << (shift < 32 ? shift : 32)) >> 32);
}
__VORN_D unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
  return (unsigned int)(((unsigned long long)hi << 32 | lo) >> (shift & 31));
}
__VORN_D unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
  return (unsigned int)(((unsigned long long)hi << 32 | lo) >> (shift < 32 ? shift : 32));
}

// The position of the offset-th set bit of mask counting from base (upward
// for a positive offset, downward for a negative one; offset 0: base itself
// if set), 0xffffffff when there is none.
__VORN_D unsigned int __fns(unsigned int mask, unsigned int base, int offset) {
  if (offset == 0) return (mask >> (base & 31)) & 1u ? base : 0xffffffffu;
  int count = (offset > 0 ? offset : -offset) - 1;
  const int step = offset > 0 ? 1 : -1;
  for (int position = (int)base; position >= 0 && position < 32; position += step)
    if ((mask >> position) & 1u) {
      if (count == 0) return (unsigned int)position;
      --count;
    }
  return 0xffffffffu;
}

// The SIMD intrinsics: each 16-bit (…2) or 8-bit (…4) lane of the words on
// its own; op gets the lanes unsigned and signed.
template <int Bits, typename Op>
__device__ __forceinline__ unsigned int __vorn_simd(unsigned int a, unsigned int b, Op op) {
  constexpr unsigned int lane_mask = (1u << Bits) - 1;
  unsigned int result = 0;
  for (int i = 0; i < 32; i += Bits) {
    const unsigned int ua = (a >> i) & lane_mask, ub = (b >> i) & lane_mask;
    const int sa = (int)(ua << (32 - Bits)) >> (32 - Bits), sb = (int)(ub << (32 - Bits)) >> (32 - Bits);
    result |= ((unsigned int)op(ua, ub, sa, sb) & lane_mask) << i;
  }
  return result;
}
template <int Bits>
__device__ __forceinline__ int __vorn_clamp_signed(int v) {
  constexpr int high = (1 << (Bits - 1)) - 1, low = -(1 << (Bits - 1));
  return v > high ? high : v < low ? low : v;
}
template <int Bits>
__device__ __forceinline__ int __vorn_clamp_unsigned(int v) {
  constexpr int high = (1 << Bits) - 1;
  return v > high ? high : v < 0 ? 0 : v;
}
// A lane-wise intrinsic in both widths: name2 on halfwords, name4 on bytes.
#define __VORN_SIMD(name, expression)                                                                         \
  __VORN_D unsigned int name##2(unsigned int a, unsigned int b) {                                             \
    constexpr int B = 16;                                                                                     \
    return __vorn_simd<B>(a, b, [](unsigned int ua, unsigned int ub, int sa, int sb) { return expression; }); \
  }                                                                                                           \
  __VORN_D unsigned int name##4(unsigned int a, unsigned int b) {                                             \
    constexpr int B = 8;                                                                                      \
    return __vorn_simd<B>(a, b, [](unsigned int ua, unsigned int ub, int sa, int sb) { return expression; }); \
  }
#define __VORN_SIMD_UNARY(name, expression)                                        \
  __VORN_SIMD(__vorn_##name, expression)                                           \
  __VORN_D unsigned int name##2(unsigned int a) { return __vorn_##name##2(a, 0); } \
  __VORN_D unsigned int name##4(unsigned int a) { return __vorn_##name##4(a, 0); }
#define __VORN_UNUSED (void)ua, (void)ub, (void)sa, (void)sb
__VORN_SIMD(__vadd, (__VORN_UNUSED, ua + ub))
__VORN_SIMD(__vsub, (__VORN_UNUSED, ua - ub))
__VORN_SIMD(__vaddss, (__VORN_UNUSED, __vorn_clamp_signed<B>(sa + sb)))
__VORN_SIMD(__vsubss, (__VORN_UNUSED, __vorn_clamp_signed<B>(sa - sb)))
__VORN_SIMD(__vaddus, (__VORN_UNUSED, __vorn_clamp_unsigned<B>((int)(ua + ub))))
__VORN_SIMD(__vsubus, (__VORN_UNUSED, __vorn_clamp_unsigned<B>((int)ua - (int)ub)))
__VORN_SIMD(__vabsdiffs, (__VORN_UNUSED, sa > sb ? sa - sb : sb - sa))
__VORN_SIMD(__vabsdiffu, (__VORN_UNUSED, ua > ub ? ua - ub : ub - ua))
__VORN_SIMD(__vavgs, (__VORN_UNUSED, (sa + sb + 1) >> 1))
__VORN_SIMD(__vavgu, (__VORN_UNUSED, (ua + ub + 1) >> 1))
__VORN_SIMD(__vhaddu, (__VORN_UNUSED, (ua + ub) >> 1))
__VORN_SIMD(__vmaxs, (__VORN_UNUSED, sa > sb ? sa : sb))
__VORN_SIMD(__vmaxu, (__VORN_UNUSED, ua > ub ? ua : ub))
__VORN_SIMD(__vmins, (__VORN_UNUSED, sa < sb ? sa : sb))
__VORN_SIMD(__vminu, (__VORN_UNUSED, ua < ub ? ua : ub))
// Comparisons: all ones in a lane where true (__vcmp…), or 1 (__vset…).
#define __VORN_SIMD_COMPARISON(name, expression)                    \
  __VORN_SIMD(__vcmp##name, (__VORN_UNUSED, (expression) ? -1 : 0)) \
  __VORN_SIMD(__vset##name, (__VORN_UNUSED, (expression) ? 1 : 0))
__VORN_SIMD_COMPARISON(eq, ua == ub)
__VORN_SIMD_COMPARISON(ne, ua != ub)
__VORN_SIMD_COMPARISON(ges, sa >= sb)
__VORN_SIMD_COMPARISON(geu, ua >= ub)
__VORN_SIMD_COMPARISON(gts, sa > sb)
__VORN_SIMD_COMPARISON(gtu, ua > ub)
__VORN_SIMD_COMPARISON(les, sa <= sb)
__VORN_SIMD_COMPARISON(leu, ua <= ub)
__VORN_SIMD_COMPARISON(lts, sa < sb)
__VORN_SIMD_COMPARISON(ltu, ua < ub)
#undef __VORN_SIMD_COMPARISON
__VORN_SIMD_UNARY(__vabs, (__VORN_UNUSED, sa < 0 ? -sa : sa))
__VORN_SIMD_UNARY(__vabsss, (__VORN_UNUSED, __vorn_clamp_signed<B>(sa < 0 ? -sa : sa)))
__VORN_SIMD_UNARY(__vneg, (__VORN_UNUSED, -sa))
__VORN_SIMD_UNARY(__vnegss, (__VORN_UNUSED, __vorn_clamp_signed<B>(-sa)))
#undef __VORN_SIMD_UNARY
#undef __VORN_SIMD
#undef __VORN_UNUSED
// Sums of absolute differences over the lanes: one number, not a lane each.
__VORN_D unsigned int __vorn_lane_sum(unsigned int lanes, int bits) {
  unsigned int sum = 0;
  for (int i = 0; i < 32; i += bits) sum += (lanes >> i) & ((1u << bits) - 1);
  return sum;
}
__VORN_D unsigned int __vsads2(unsigned int a, unsigned int b) { return __vorn_lane_sum(__vabsdiffs2(a, b), 16); }
__VORN_D unsigned int __vsads4(unsigned int a, unsigned int b) { return __vorn_lane_sum(__vabsdiffs4(a, b), 8); }
__VORN_D unsigned int __vsadu2(unsigned int a, unsigned int b) { return __vorn_lane_sum(__vabsdiffu2(a, b), 16); }
__VORN_D unsigned int __vsadu4(unsigned int a, unsigned int b) { return __vorn_lane_sum(__vabsdiffu4(a, b), 8); }

// The dynamic-programming intrinsics: the maximum or minimum of three, of a
// sum (wrapping in its lane) and a value, and with 0 as well (_relu); on
// 32-bit integers (s32, u32) or on each halfword on its own (s16x2, u16x2).
template <typename T>
__device__ __forceinline__ T __vorn_max3(T a, T b, T c) {
  const T m = a > b ? a : b;
  return m > c ? m : c;
}
template <typename T>
__device__ __forceinline__ T __vorn_min3(T a, T b, T c) {
  const T m = a < b ? a : b;
  return m < c ? m : c;
}
template <typename T>
__device__ __forceinline__ T __vorn_add_max(T a, T b, T c) {
  return __vorn_max3<T>((T)((unsigned int)a + (unsigned int)b), c, c);
}
template <typename T>
__device__ __forceinline__ T __vorn_add_min(T a, T b, T c) {
  return __vorn_min3<T>((T)((unsigned int)a + (unsigned int)b), c, c);
}
template <typename Lane, typename F>
__device__ __forceinline__ unsigned int __vorn_on_halves(unsigned int a, unsigned int b, unsigned int c, F f) {
  const unsigned int low = (unsigned short)f((Lane)a, (Lane)b, (Lane)c);
  const unsigned int high = (unsigned short)f((Lane)(a >> 16), (Lane)(b >> 16), (Lane)(c >> 16));
  return high << 16 | low;
}
#define __VORN_DPX(name, f)                                                                 \
  __VORN_D int name##_s32(int a, int b, int c) { return f<int>(a, b, c); }                  \
  __VORN_D unsigned int name##_s16x2(unsigned int a, unsigned int b, unsigned int c) {      \
    return __vorn_on_halves<short>(a, b, c, f<short>);                                      \
  }                                                                                         \
  __VORN_D unsigned int name##_u32(unsigned int a, unsigned int b, unsigned int c) {        \
    return f<unsigned int>(a, b, c);                                                        \
  }                                                                                         \
  __VORN_D unsigned int name##_u16x2(unsigned int a, unsigned int b, unsigned int c) {      \
    return __vorn_on_halves<unsigned short>(a, b, c, f<unsigned short>);                    \
  }                                                                                         \
  __VORN_D int name##_s32_relu(int a, int b, int c) {                                       \
    const int v = f<int>(a, b, c);                                                          \
    return v > 0 ? v : 0;                                                                   \
  }                                                                                         \
  __VORN_D unsigned int name##_s16x2_relu(unsigned int a, unsigned int b, unsigned int c) { \
    return __vorn_on_halves<short>(a, b, c, [](short x, short y, short z) {                 \
      const short v = f<short>(x, y, z);                                                    \
      return v > 0 ? v : (short)0;                                                          \
    });                                                                                     \
  }
__VORN_DPX(__vimax3, __vorn_max3)
__VORN_DPX(__vimin3, __vorn_min3)
__VORN_DPX(__viaddmax, __vorn_add_max)
__VORN_DPX(__viaddmin, __vorn_add_min)
#undef __VORN_DPX
__VORN_D int __vimax_s32_relu(int a, int b) { return __vimax3_s32_relu(a, b, b); }
__VORN_D unsigned int __vimax_s16x2_relu(unsigned int a, unsigned int b) { return __vimax3_s16x2_relu(a, b, b); }
__VORN_D int __vimin_s32_relu(int a, int b) { return __vimin3_s32_relu(a, b, b); }
__VORN_D unsigned int __vimin_s16x2_relu(unsigned int a, unsigned int b) { return __vimin3_s16x2_relu(a, b, b); }
// The maximum or minimum, and whether it is the first operand (a >= b, a <= b).
__VORN_D int __vibmax_s32(int a, int b, bool* pred) { return (*pred = a >= b) ? a : b; }
__VORN_D unsigned int __vibmax_u32(unsigned int a, unsigned int b, bool* pred) { return (*pred = a >= b) ? a : b; }
__VORN_D int __vibmin_s32(int a, int b, bool* pred) { return (*pred = a <= b) ? a : b; }
__VORN_D unsigned int __vibmin_u32(unsigned int a, unsigned int b, bool* pred) { return (*pred = a <= b) ? a : b; }
#define __VORN_DPX_PICK(name, Lane, comparison)                                              \
  __VORN_D unsigned int name(unsigned int a, unsigned int b, bool* pred_hi, bool* pred_lo) { \
    *pred_hi = (Lane)(a >> 16) comparison(Lane)(b >> 16);                                    \
    *pred_lo = (Lane)a comparison(Lane) b;                                                   \
    return ((*pred_hi ? a : b) & 0xffff0000u) | ((*pred_lo ? a : b) & 0xffffu);              \
  }
__VORN_DPX_PICK(__vibmax_s16x2, short, >=)
__VORN_DPX_PICK(__vibmax_u16x2, unsigned short, >=)
__VORN_DPX_PICK(__vibmin_s16x2, short, <=)
__VORN_DPX_PICK(__vibmin_u16x2, unsigned short, <=)
#undef __VORN_DPX_PICK

// min and max for every pair of integer and floating types, as the toolkit overloads them.
__VORN_HD int min(int a, int b) { return a < b ? a : b; }
__VORN_HD unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
__VORN_HD unsigned int min(int a, unsigned int b) { return min((unsigned int)a, b); }
__VORN_HD unsigned int min(unsigned int a, int b) { return min(a, (unsigned int)b); }
__VORN_HD long long min(long long a, long long b) { return a < b ? a : b; }
__VORN_HD unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
__VORN_HD unsigned long long min(long long a, unsigned long long b) { return min((unsigned long long)a, b); }
__VORN_HD unsigned long long min(unsigned long long a, long long b) { return min(a, (unsigned long long)b); }
__VORN_HD float min(float a, float b) { return __builtin_fminf(a, b); }
__VORN_HD double min(double a, double b) { return __builtin_fmin(a, b); }
__VORN_HD int max(int a, int b) { return a > b ? a : b; }
__VORN_HD unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
__VORN_HD unsigned int max(int a, unsigned int b) { return max((unsigned int)a, b); }
__VORN_HD unsigned int max(unsigned int a, int b) { return max(a, (unsigned int)b); }
__VORN_HD long long max(long long a, long long b) { return a > b ? a : b; }
__VORN_HD unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
__VORN_HD unsigned long long max(long long a, unsigned long long b) { return max((unsigned long long)a, b); }
__VORN_HD unsigned long long max(unsigned long long a, long long b) { return max(a, (unsigned long long)b); }
__VORN_HD float max(float a, float b) { return __builtin_fmaxf(a, b); }
__VORN_HD double max(double a, double b) { return __builtin_fmax(a, b); }
// The integer minimum and maximum by name, one type each.
__VORN_HD unsigned int umin(unsigned int a, unsigned int b) { return a < b ? a : b; }
__VORN_HD unsigned int umax(unsigned int a, unsigned int b) { return a > b ? a : b; }
__VORN_HD long long llmin(long long a, long long b) { return a < b ? a : b; }
__VORN_HD long long llmax(long long a, long long b) { return a > b ? a : b; }
__VORN_HD unsigned long long ullmin(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
__VORN_HD unsigned long long ullmax(unsigned long long a, unsigned long long b) { return a > b ? a : b; }

// ---------------------------------------------------------------- floating point
extern "C" {
#define __VORN_MATH1(name)         \
  __device__ float name##f(float); \
  __device__ double name(double);
#define __VORN_MATH2(name)                \
  __device__ float name##f(float, float); \
  __device__ double name(double, double);
// A list of invocations, several to a line: the formatter leaves it as written.
// clang-format off
__VORN_MATH1(sqrt) __VORN_MATH1(cbrt) __VORN_MATH1(exp) __VORN_MATH1(exp2) __VORN_MATH1(expm1) __VORN_MATH1(log)
__VORN_MATH1(log2) __VORN_MATH1(log10) __VORN_MATH1(log1p) __VORN_MATH1(sin) __VORN_MATH1(cos) __VORN_MATH1(tan)
__VORN_MATH1(asin) __VORN_MATH1(acos) __VORN_MATH1(atan) __VORN_MATH1(sinh) __VORN_MATH1(cosh) __VORN_MATH1(tanh)
__VORN_MATH1(asinh) __VORN_MATH1(acosh) __VORN_MATH1(atanh) __VORN_MATH1(fabs) __VORN_MATH1(floor) __VORN_MATH1(ceil)
__VORN_MATH1(trunc) __VORN_MATH1(round) __VORN_MATH1(rint) __VORN_MATH1(nearbyint) __VORN_MATH1(erf) __VORN_MATH1(erfc)
__VORN_MATH1(tgamma) __VORN_MATH1(lgamma)
__VORN_MATH2(pow) __VORN_MATH2(atan2) __VORN_MATH2(fmin) __VORN_MATH2(fmax) __VORN_MATH2(fmod) __VORN_MATH2(hypot)
__VORN_MATH2(copysign) __VORN_MATH2(fdim) __VORN_MATH2(remainder) __VORN_MATH2(nextafter)
// clang-format on
#undef __VORN_MATH1
#undef __VORN_MATH2
                                __device__ float fmaf(float, float, float);
__device__ double fma(double, double, double);
__device__ float ldexpf(float, int);
__device__ double ldexp(double, int);
__device__ float frexpf(float, int*);
__device__ double frexp(double, int*);
__device__ float modff(float, float*);
__device__ double modf(double, double*);
__device__ long lroundf(float);
__device__ long lround(double);
__device__ long long llroundf(float);
__device__ long long llround(double);
__device__ long lrintf(float);
__device__ long long llrintf(float);
__device__ void sincosf(float, float*, float*);
__device__ void sincos(double, double*, double*);
__device__ int abs(int);
__device__ long labs(long);
__device__ long long llabs(long long);
}
__VORN_D float rsqrtf(float x) { return 1.0f / sqrtf(x); }
__VORN_D double rsqrt(double x) { return 1.0 / sqrt(x); }
__VORN_D float rcbrtf(float x) { return 1.0f / cbrtf(x); }
__VORN_D float exp10f(float x) { return powf(10.0f, x); }
__VORN_D void sincospif(float x, float* s, float* c) { sincosf(x * 3.14159265358979323846f, s, c); }
__VORN_D float sinpif(float x) { return sinf(x * 3.14159265358979323846f); }
__VORN_D float cospif(float x) { return cosf(x * 3.14159265358979323846f); }
__VORN_D float normcdff(float x) { return 0.5f * erfcf(-x * 0.70710678118654752f); }
__VORN_D int isnan(float x) { return __builtin_isnan(x); }
__VORN_D int isinf(float x) { return __builtin_isinf(x); }
__VORN_D int isfinite(float x) { return __builtin_isfinite(x); }
__VORN_D int signbit(float x) { return __builtin_signbit(x); }
__VORN_D int isnan(double x) { return __builtin_isnan(x); }
__VORN_D int isinf(double x) { return __builtin_isinf(x); }
__VORN_D int isfinite(double x) { return __builtin_isfinite(x); }
__VORN_D int signbit(double x) { return __builtin_signbit(x); }

// The fast forms: the precise functions, which are within their error bounds.
__VORN_D float __expf(float x) { return expf(x); }
__VORN_D float __exp10f(float x) { return exp10f(x); }
__VORN_D float __logf(float x) { return logf(x); }
__VORN_D float __log2f(float x) { return log2f(x); }
__VORN_D float __log10f(float x) { return log10f(x); }
__VORN_D float __sinf(float x) { return sinf(x); }
__VORN_D float __cosf(float x) { return cosf(x); }
__VORN_D float __tanf(float x) { return tanf(x); }
__VORN_D void __sincosf(float x, float* s, float* c) { sincosf(x, s, c); }
__VORN_D float __powf(float x, float y) { return powf(x, y); }
__VORN_D float __fdividef(float a, float b) { return a / b; }
__VORN_D double __fdivide(double a, double b) { return a / b; }
__VORN_D float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }  // NaN gives 0

// Correctly rounded operations. _rn is the CPU's own rounding; the directed
// forms round the exact result, known as a double-double (hi + lo), the other way.
__VORN_D float __vorn_round(double hi, double lo, int mode) {  // mode: 0 zero, 1 up, 2 down
  float r = (float)hi;
  const double above = ((double)r - hi) - lo;  // r minus the exact value
  if (mode == 1 && above < 0) r = __builtin_nextafterf(r, __builtin_inff());
  else if (mode == 2 && above > 0) r = __builtin_nextafterf(r, -__builtin_inff());
  else if (mode == 0 && ((r > 0 && above > 0) || (r < 0 && above < 0))) r = __builtin_nextafterf(r, 0.0f);
  return r;
}
__VORN_D double __vorn_two_sum_error(double a, double b, double s) {
  const double bb = s - a;
  return (a - (s - bb)) + (b - bb);
}
__VORN_D float __vorn_add(float a, float b, int mode) {
  const double s = (double)a + (double)b;
  return __vorn_round(s, __vorn_two_sum_error(a, b, s), mode);
}
__VORN_D float __vorn_mul(float a, float b, int mode) { return __vorn_round((double)a * (double)b, 0.0, mode); }
__VORN_D float __vorn_fma(float a, float b, float c, int mode) {
  const double p = (double)a * (double)b, s = p + (double)c;
  return __vorn_round(s, __vorn_two_sum_error(p, c, s), mode);
}
__VORN_D float __vorn_div(float a, float b, int mode) {
  const double q = (double)a / (double)b;
  return __vorn_round(q, fma(-q, (double)b, (double)a) / (double)b, mode);
}
__VORN_D float __vorn_sqrt(float a, int mode) {
  const double r = sqrt((double)a);
  return __vorn_round(r, fma(-r, r, (double)a) / (2.0 * r), mode);
}
__VORN_D float __fadd_rn(float a, float b) { return a + b; }
__VORN_D float __fsub_rn(float a, float b) { return a - b; }
__VORN_D float __fmul_rn(float a, float b) { return a * b; }
__VORN_D float __fdiv_rn(float a, float b) { return a / b; }
__VORN_D float __frcp_rn(float a) { return 1.0f / a; }
__VORN_D float __fsqrt_rn(float a) { return sqrtf(a); }
__VORN_D float __fmaf_rn(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
#define __VORN_DIRECTED(suffix, mode)                                                  \
  __VORN_D float __fadd_##suffix(float a, float b) { return __vorn_add(a, b, mode); }  \
  __VORN_D float __fsub_##suffix(float a, float b) { return __vorn_add(a, -b, mode); } \
  __VORN_D float __fmul_##suffix(float a, float b) { return __vorn_mul(a, b, mode); }  \
  __VORN_D float __fdiv_##suffix(float a, float b) { return __vorn_div(a, b, mode); }  \
  __VORN_D float __frcp_##suffix(float a) { return __vorn_div(1.0f, a, mode); }        \
  __VORN_D float __fsqrt_##suffix(float a) { return __vorn_sqrt(a, mode); }            \
  __VORN_D float __fmaf_##suffix(float a, float b, float c) { return __vorn_fma(a, b, c, mode); }
__VORN_DIRECTED(rz, 0)
__VORN_DIRECTED(ru, 1)
__VORN_DIRECTED(rd, 2)
#undef __VORN_DIRECTED
__VORN_D double __fma_rn(double a, double b, double c) { return __builtin_fma(a, b, c); }
__VORN_D double __dadd_rn(double a, double b) { return a + b; }
__VORN_D double __dmul_rn(double a, double b) { return a * b; }

// Conversions of double to float in each direction.
__VORN_D float __double2float_rn(double x) { return (float)x; }
__VORN_D float __double2float_rz(double x) { return __vorn_round(x, 0.0, 0); }
__VORN_D float __double2float_ru(double x) { return __vorn_round(x, 0.0, 1); }
__VORN_D float __double2float_rd(double x) { return __vorn_round(x, 0.0, 2); }
__VORN_D unsigned int __float_as_uint(float x) {
  unsigned int u;
  __builtin_memcpy(&u, &x, 4);
  return u;
}
__VORN_D float __uint_as_float(unsigned int u) {
  float x;
  __builtin_memcpy(&x, &u, 4);
  return x;
}
__VORN_D int __float_as_int(float x) { return (int)__float_as_uint(x); }
__VORN_D float __int_as_float(int i) { return __uint_as_float((unsigned int)i); }
__VORN_D long long __double_as_longlong(double x) {
  long long u;
  __builtin_memcpy(&u, &x, 8);
  return u;
}
__VORN_D double __longlong_as_double(long long u) {
  double x;
  __builtin_memcpy(&x, &u, 8);
  return x;
}
// Double arithmetic in each rounding direction: the nearest result r and the
// sign of the exact result less r tell which neighbour the direction takes.
__VORN_D double __vorn_round_double(double r, double error, int mode) {  // mode: 0 zero, 1 up, 2 down
  if (error == 0 || r != r) return r;
  if (mode == 1) return error > 0 ? __builtin_nextafter(r, __builtin_inf()) : r;
  if (mode == 2) return error < 0 ? __builtin_nextafter(r, -__builtin_inf()) : r;
  return (r > 0 && error < 0) || (r < 0 && error > 0) ? __builtin_nextafter(r, 0.0) : r;
}
__VORN_D double __vorn_dadd(double a, double b, int mode) {
  const double s = a + b;
  return __vorn_round_double(s, __builtin_isinf(s) ? 0.0 : __vorn_two_sum_error(a, b, s), mode);
}
__VORN_D double __vorn_dmul(double a, double b, int mode) {
  const double p = a * b;
  return __vorn_round_double(p, __builtin_isinf(p) ? 0.0 : __builtin_fma(a, b, -p), mode);
}
__VORN_D double __vorn_ddiv(double a, double b, int mode) {
  const double q = a / b;
  if (__builtin_isinf(q) || q == 0) return q;
  return __vorn_round_double(q, __builtin_fma(-q, b, a) * (b < 0 ? -1.0 : 1.0), mode);
}
__VORN_D double __vorn_dsqrt(double a, int mode) {
  const double r = __builtin_sqrt(a);
  if (__builtin_isinf(r) || r == 0) return r;
  return __vorn_round_double(r, __builtin_fma(-r, r, a), mode);
}
// The fused forms: the nearest result, and the exact remainder's sign from
// the product's error and the sum's.
__VORN_D double __vorn_dfma(double a, double b, double c, int mode) {
  const double r = __builtin_fma(a, b, c);
  if (__builtin_isinf(r) || r != r) return r;
  const double p = a * b, product_error = __builtin_fma(a, b, -p);
  const double s = p + c, sum_error = __vorn_two_sum_error(p, c, s);
  return __vorn_round_double(r, ((s - r) + sum_error) + product_error, mode);
}
__VORN_D double __dsub_rn(double a, double b) { return a - b; }
__VORN_D double __ddiv_rn(double a, double b) { return a / b; }
__VORN_D double __drcp_rn(double a) { return 1.0 / a; }
__VORN_D double __dsqrt_rn(double a) { return __builtin_sqrt(a); }
#define __VORN_DOUBLE_DIRECTED(suffix, mode)                                                          \
  __VORN_D double __dadd_##suffix(double a, double b) { return __vorn_dadd(a, b, mode); }             \
  __VORN_D double __dsub_##suffix(double a, double b) { return __vorn_dadd(a, -b, mode); }            \
  __VORN_D double __dmul_##suffix(double a, double b) { return __vorn_dmul(a, b, mode); }             \
  __VORN_D double __ddiv_##suffix(double a, double b) { return __vorn_ddiv(a, b, mode); }             \
  __VORN_D double __drcp_##suffix(double a) { return __vorn_ddiv(1.0, a, mode); }                     \
  __VORN_D double __dsqrt_##suffix(double a) { return __vorn_dsqrt(a, mode); }                        \
  __VORN_D double __fma_##suffix(double a, double b, double c) { return __vorn_dfma(a, b, c, mode); } \
  __VORN_D float __fmaf_ieee_##suffix(float a, float b, float c) { return __fmaf_##suffix(a, b, c); }
__VORN_DOUBLE_DIRECTED(rz, 0)
__VORN_DOUBLE_DIRECTED(ru, 1)
__VORN_DOUBLE_DIRECTED(rd, 2)
#undef __VORN_DOUBLE_DIRECTED
__VORN_D float __fmaf_ieee_rn(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
// 1/sqrt(x) in double, then rounded once: within the float's half unit.
__VORN_D float __frsqrt_rn(float x) { return (float)(1.0 / __builtin_sqrt((double)x)); }

// Floating to integer conversions as the device makes them: NaN gives 0 and
// values beyond the type give its nearest bound, in every rounding direction.
#define __VORN_TO_INTEGER(F, f, T, t, low, high)                                      \
  __VORN_D T __vorn_##f##2##t(F x) {                                                  \
    return x != x ? 0 : x <= (F)(low) ? (T)(low) : x >= (F)(high) ? (T)(high) : (T)x; \
  }                                                                                   \
  __VORN_D T __##f##2##t##_rn(F x) { return __vorn_##f##2##t(__builtin_rint(x)); }    \
  __VORN_D T __##f##2##t##_rz(F x) { return __vorn_##f##2##t(__builtin_trunc(x)); }   \
  __VORN_D T __##f##2##t##_ru(F x) { return __vorn_##f##2##t(__builtin_ceil(x)); }    \
  __VORN_D T __##f##2##t##_rd(F x) { return __vorn_##f##2##t(__builtin_floor(x)); }
__VORN_TO_INTEGER(float, float, int, int, -2147483648.0, 2147483647.0)
__VORN_TO_INTEGER(float, float, unsigned int, uint, 0, 4294967295.0)
__VORN_TO_INTEGER(float, float, long long, ll, -9223372036854775808.0, 9223372036854775807.0)
__VORN_TO_INTEGER(float, float, unsigned long long, ull, 0, 18446744073709551615.0)
__VORN_TO_INTEGER(double, double, int, int, -2147483648.0, 2147483647.0)
__VORN_TO_INTEGER(double, double, unsigned int, uint, 0, 4294967295.0)
__VORN_TO_INTEGER(double, double, long long, ll, -9223372036854775808.0, 9223372036854775807.0)
__VORN_TO_INTEGER(double, double, unsigned long long, ull, 0, 18446744073709551615.0)
#undef __VORN_TO_INTEGER
// Integer to floating conversions: the nearest value, stepped toward the
// direction asked for when it is not exact (r compared with x as integers;
// an r at the type's bound, 2^31, 2^32, 2^63 or 2^64, is above every x).
#define __VORN_FROM_INTEGER(T, t, F, f, next, bound)                                       \
  __VORN_D F __vorn_##t##2##f(T x, int mode) { /* mode: 0 nearest, 1 zero, 2 up, 3 down */ \
    const F r = (F)x;                                                                      \
    if (mode == 0) return r;                                                               \
    const int above = r >= (F)(bound) ? 1 : (T)r > x ? 1 : (T)r < x ? -1 : 0;              \
    const bool up = mode == 2 || (mode == 1 && x < 0);                                     \
    if (up && above < 0) return next(r, (F)__builtin_inf());                               \
    if (!up && above > 0) return next(r, -(F)__builtin_inf());                             \
    return r;                                                                              \
  }                                                                                        \
  __VORN_D F __##t##2##f##_rn(T x) { return __vorn_##t##2##f(x, 0); }                      \
  __VORN_D F __##t##2##f##_rz(T x) { return __vorn_##t##2##f(x, 1); }                      \
  __VORN_D F __##t##2##f##_ru(T x) { return __vorn_##t##2##f(x, 2); }                      \
  __VORN_D F __##t##2##f##_rd(T x) { return __vorn_##t##2##f(x, 3); }
__VORN_FROM_INTEGER(int, int, float, float, __builtin_nextafterf, 2147483648.0)
__VORN_FROM_INTEGER(unsigned int, uint, float, float, __builtin_nextafterf, 4294967296.0)
__VORN_FROM_INTEGER(long long, ll, float, float, __builtin_nextafterf, 9223372036854775808.0)
__VORN_FROM_INTEGER(unsigned long long, ull, float, float, __builtin_nextafterf, 18446744073709551616.0)
__VORN_FROM_INTEGER(long long, ll, double, double, __builtin_nextafter, 9223372036854775808.0)
__VORN_FROM_INTEGER(unsigned long long, ull, double, double, __builtin_nextafter, 18446744073709551616.0)
#undef __VORN_FROM_INTEGER
__VORN_D double __int2double_rn(int x) { return (double)x; }
__VORN_D double __uint2double_rn(unsigned int x) { return (double)x; }
__VORN_D double __hiloint2double(int hi, int lo) {
  return __longlong_as_double((long long)(((unsigned long long)(unsigned int)hi << 32) | (unsigned int)lo));
}
__VORN_D int __double2hiint(double x) { return (int)(__double_as_longlong(x) >> 32); }
__VORN_D int __double2loint(double x) { return (int)__double_as_longlong(x); }

// ---------------------------------------------------------------- more math functions
extern "C" {
__device__ float j0f(float);
__device__ float j1f(float);
__device__ float jnf(int, float);
__device__ float y0f(float);
__device__ float y1f(float);
__device__ float ynf(int, float);
__device__ double j0(double);
__device__ double j1(double);
__device__ double jn(int, double);
__device__ double y0(double);
__device__ double y1(double);
__device__ double yn(int, double);
__device__ float logbf(float);
__device__ double logb(double);
__device__ int ilogbf(float);
__device__ int ilogb(double);
__device__ float scalbnf(float, int);
__device__ double scalbn(double, int);
__device__ float scalblnf(float, long);
__device__ double scalbln(double, long);
__device__ float remquof(float, float, int*);
__device__ double remquo(double, double, int*);
__device__ float nanf(const char*);
__device__ double nan(const char*);
__device__ long lrint(double);
__device__ long long llrint(double);
__device__ double exp10(double);
}
__VORN_D double rcbrt(double x) { return 1.0 / cbrt(x); }
__VORN_D float fdividef(float a, float b) { return a / b; }
__VORN_D double sinpi(double x) { return sin(x * 3.14159265358979323846); }
__VORN_D double cospi(double x) { return cos(x * 3.14159265358979323846); }
__VORN_D void sincospi(double x, double* s, double* c) { sincos(x * 3.14159265358979323846, s, c); }
__VORN_D double normcdf(double x) { return 0.5 * erfc(-x * 0.70710678118654752440); }
__VORN_D double rhypot(double x, double y) { return 1.0 / hypot(x, y); }
__VORN_D float rhypotf(float x, float y) { return (float)rhypot(x, y); }
__VORN_D double norm3d(double a, double b, double c) { return hypot(hypot(a, b), c); }
__VORN_D float norm3df(float a, float b, float c) { return (float)norm3d(a, b, c); }
__VORN_D double rnorm3d(double a, double b, double c) { return 1.0 / norm3d(a, b, c); }
__VORN_D float rnorm3df(float a, float b, float c) { return (float)rnorm3d(a, b, c); }
__VORN_D double norm4d(double a, double b, double c, double d) { return hypot(hypot(a, b), hypot(c, d)); }
__VORN_D float norm4df(float a, float b, float c, float d) { return (float)norm4d(a, b, c, d); }
__VORN_D double rnorm4d(double a, double b, double c, double d) { return 1.0 / norm4d(a, b, c, d); }
__VORN_D float rnorm4df(float a, float b, float c, float d) { return (float)rnorm4d(a, b, c, d); }
__VORN_D double norm(int dim, const double* p) {
  double sum = 0;
  for (int i = 0; i < dim; ++i) sum = hypot(sum, p[i]);
  return sum;
}
__VORN_D float normf(int dim, const float* p) {
  double sum = 0;
  for (int i = 0; i < dim; ++i) sum = hypot(sum, (double)p[i]);
  return (float)sum;
}
__VORN_D double rnorm(int dim, const double* p) { return 1.0 / norm(dim, p); }
__VORN_D float rnormf(int dim, const float* p) { return 1.0f / normf(dim, p); }

// The inverse error functions: a first guess refined by Newton's method on
// erf (or, for small arguments of erfcinv, on erfc, which keeps their digits).
__VORN_D double __vorn_erfinv_guess(double x) {
  const double w = -log((1.0 - x) * (1.0 + x));
  double p;
  if (w < 5.0) {
    const double t = w - 2.5;
    p = 2.81022636e-08;
    p = 3.43273939e-07 + p * t;
    p = -3.5233877e-06 + p * t;
    p = -4.39150654e-06 + p * t;
    p = 0.00021858087 + p * t;
    p = -0.00125372503 + p * t;
    p = -0.00417768164 + p * t;
    p = 0.246640727 + p * t;
    p = 1.50140941 + p * t;
  } else {
    const double t = sqrt(w) - 3.0;
    p = -0.000200214257;
    p = 0.000100950558 + p * t;
    p = 0.00134934322 + p * t;
    p = -0.00367342844 + p * t;
    p = 0.00573950773 + p * t;
    p = -0.0076224613 + p * t;
    p = 0.00943887047 + p * t;
    p = 1.00167406 + p * t;
    p = 2.83297682 + p * t;
  }
  return p * x;
}
__VORN_D double erfinv(double x) {
  if (x != x || x < -1.0 || x > 1.0) return __builtin_nan("");
  if (x == 1.0 || x == -1.0) return x * __builtin_inf();
  double y = __vorn_erfinv_guess(x);
  for (int i = 0; i < 3; ++i) y -= (erf(y) - x) / (1.1283791670955126 * exp(-y * y));
  return y;
}
__VORN_D double erfcinv(double x) {
  if (x != x || x < 0.0 || x > 2.0) return __builtin_nan("");
  if (x == 0.0) return __builtin_inf();
  if (x == 2.0) return -__builtin_inf();
  if (x > 0.0625 && x < 1.9375) return erfinv(1.0 - x);
  const bool upper = x > 1.0;  // erfcinv(2 - x) = -erfcinv(x)
  const double target = upper ? 2.0 - x : x;
  double y = sqrt(-log(target));  // erfc(y) ~ exp(-y^2)
  for (int i = 0; i < 40; ++i) {
    const double step = (erfc(y) - target) / (-1.1283791670955126 * exp(-y * y));
    y -= step;
    if (__builtin_fabs(step) <= 1e-17 * y) break;
  }
  return upper ? -y : y;
}
__VORN_D float erfinvf(float x) { return (float)erfinv(x); }
__VORN_D float erfcinvf(float x) { return (float)erfcinv(x); }
__VORN_D double normcdfinv(double x) { return -1.41421356237309504880 * erfcinv(2.0 * x); }
__VORN_D float normcdfinvf(float x) { return (float)normcdfinv(x); }
// exp(x^2) erfc(x), by its asymptotic series where erfc underflows.
__VORN_D double erfcx(double x) {
  if (x < 26.0) return exp(x * x) * erfc(x);
  const double r = 1.0 / (x * x);
  return (0.56418958354775628695 / x) * (1.0 - 0.5 * r * (1.0 - 1.5 * r * (1.0 - 2.5 * r)));
}
__VORN_D float erfcxf(float x) { return (float)erfcx(x); }
// The modified Bessel functions of the first kind, by their power series.
__VORN_D double cyl_bessel_i0(double x) {
  const double q = 0.25 * x * x;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 500 && term > 1e-17 * sum; ++k) sum += (term *= q / ((double)k * k));
  return sum;
}
__VORN_D double cyl_bessel_i1(double x) {
  const double q = 0.25 * x * x;
  double term = 0.5 * x, sum = term;
  for (int k = 1; k < 500 && __builtin_fabs(term) > 1e-17 * __builtin_fabs(sum); ++k)
    sum += (term *= q / ((double)k * (k + 1)));
  return sum;
}
__VORN_D float cyl_bessel_i0f(float x) { return (float)cyl_bessel_i0(x); }
__VORN_D float cyl_bessel_i1f(float x) { return (float)cyl_bessel_i1(x); }

// Read-only loads: plain loads on the CPU.
template <typename T>
__device__ __forceinline__ T __ldg(const T* address) {
  return *address;
}
template <typename T>
__device__ __forceinline__ T __ldcg(const T* address) {
  return *address;
}
template <typename T>
__device__ __forceinline__ T __ldca(const T* address) {
  return *address;
}
template <typename T>
__device__ __forceinline__ T __ldcs(const T* address) {
  return *address;
}
template <typename T>
__device__ __forceinline__ T __ldlu(const T* address) {
  return *address;
}
template <typename T>
__device__ __forceinline__ T __ldcv(const T* address) {
  return *address;
}
template <typename T>
__device__ __forceinline__ void __stwb(T* address, T value) {
  *address = value;
}
template <typename T>
__device__ __forceinline__ void __stwt(T* address, T value) {
  *address = value;
}
template <typename T>
__device__ __forceinline__ void __stcg(T* address, T value) {
  *address = value;
}
template <typename T>
__device__ __forceinline__ void __stcs(T* address, T value) {
  *address = value;
}

#undef __VORN_D
#undef __VORN_HD
