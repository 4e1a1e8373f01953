#pragma once
// Counter-based randomness of the challenge kernels.
//
// Every random value is a pure function of (seed, stream tag, thread index,
// draw number): a thread's key hashes the 32 seed bytes with its tag and
// index, and draw n of that thread is the SplitMix64 output mix64(key + (n+1)·γ).
// No state is carried between threads or launches, so an instance is the same
// byte for byte however the grid is spread over CPU threads or GPU cores.

#if !defined(__CUDACC__)
// Each float operation stays a separate IEEE operation (no fused
// multiply-add), so every machine writes the same bytes for a seed; the
// software GPU's compiler never fuses either.
#pragma clang fp contract(off)
#endif

// A product and a sum, each rounded to single precision: never fused into one
// multiply-add, on the GPU as on the CPU.
__device__ __forceinline__ float vorn_mul(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}
__device__ __forceinline__ float vorn_add(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fadd_rn(a, b);
#else
  return a + b;
#endif
}

// Stream tags keep the draws of different uses apart.
#define VORN_TAG_CLUSTER 0x636C757374657273ull   // cluster centres, scales and weights
#define VORN_TAG_DATABASE 0x6461746162617365ull  // database vectors
#define VORN_TAG_QUERY 0x7175657269657321ull     // query vectors

#define VORN_GOLDEN_GAMMA 0x9E3779B97F4A7C15ull

__device__ static inline unsigned long long vorn_mix64(unsigned long long z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

__device__ static inline unsigned long long vorn_load_le64(const unsigned char* bytes) {
  unsigned long long value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The part of every thread key that a stream's threads share: all 32 seed
// bytes and the tag.
__device__ static inline unsigned long long vorn_stream_key(const unsigned char* seed, unsigned long long tag) {
  unsigned long long key = vorn_mix64(tag);
  for (int word = 0; word < 4; ++word) key = vorn_mix64(key ^ vorn_load_le64(seed + 8 * word));
  return key;
}

// The key of one thread: the stream's key and the thread's index.
__device__ static inline unsigned long long vorn_thread_key(const unsigned char* seed, unsigned long long tag,
                                                            unsigned long long index) {
  return vorn_mix64(vorn_stream_key(seed, tag) ^ vorn_mix64(index + VORN_GOLDEN_GAMMA));
}

__device__ static inline unsigned long long vorn_draw(unsigned long long key, unsigned int n) {
  return vorn_mix64(key + (unsigned long long)(n + 1u) * VORN_GOLDEN_GAMMA);
}

// A uniform fraction in [0, 1) from the upper 24 bits of a draw.
__device__ static inline float vorn_uniform(unsigned long long bits) { return (float)(bits >> 40) * 0x1p-24f; }

// An approximately standard normal value: the sum of the four 16-bit quarters
// of a draw (an Irwin-Hall sum of four uniforms), centred and scaled to mean 0
// and variance 1. Bell-shaped, exact in its first two moments, and bounded by
// ±2√3 ≈ ±3.46, which keeps the scales below positive. Integer sums keep it
// cheap and vectorisable.
#define VORN_NORMAL_OFFSET 131070.0f               // 4 · 65535 / 2
#define VORN_NORMAL_SCALE (1.7320508f / 65536.0f)  // √3 / 2^16 ≈ 1 / standard deviation
__device__ static inline float vorn_normal(unsigned long long bits) {
  // Quarters 0 + 1 and 2 + 3 side by side in the two 32-bit halves, then the halves.
  const unsigned long long pairs = (bits & 0x0000FFFF0000FFFFull) + ((bits >> 16) & 0x0000FFFF0000FFFFull);
  const unsigned int sum = (unsigned int)pairs + (unsigned int)(pairs >> 32);
  return ((float)sum - VORN_NORMAL_OFFSET) * VORN_NORMAL_SCALE;
}
