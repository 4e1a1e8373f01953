// Probes of the CUDA headers vorn-kcc provides: half precision, bfloat16,
// the integer, SIMD and math intrinsics, and cooperative groups. Each kernel
// writes its answers for headers_test.cpp to check against a CPU reference.
#include <cooperative_groups.h>
#include <cooperative_groups/memcpy_async.h>
#include <cooperative_groups/reduce.h>
#include <cooperative_groups/scan.h>
#include <cuComplex.h>
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

namespace cg = cooperative_groups;

// Each float in the four directions, to half and to bfloat16 (8 words per input).
extern "C" __global__ void narrow_conversions(const float* in, unsigned short* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float f = in[i];
  unsigned short* o = out + 8 * i;
  o[0] = __half_as_ushort(__float2half_rn(f));
  o[1] = __half_as_ushort(__float2half_rz(f));
  o[2] = __half_as_ushort(__float2half_rd(f));
  o[3] = __half_as_ushort(__float2half_ru(f));
  o[4] = __bfloat16_as_ushort(__float2bfloat16_rn(f));
  o[5] = __bfloat16_as_ushort(__float2bfloat16_rz(f));
  o[6] = __bfloat16_as_ushort(__float2bfloat16_rd(f));
  o[7] = __bfloat16_as_ushort(__float2bfloat16_ru(f));
}

// Every bit pattern back to float, for both formats.
extern "C" __global__ void narrow_to_float(float* half_out, float* bfloat_out) {
  const unsigned bits = blockIdx.x * blockDim.x + threadIdx.x;
  half_out[bits] = __half2float(__ushort_as_half((unsigned short)bits));
  bfloat_out[bits] = __bfloat162float(__ushort_as_bfloat16((unsigned short)bits));
}

// Arithmetic of halves and of bfloat16s (bits in, bits out: 6 each) and of pairs.
extern "C" __global__ void narrow_arithmetic(const unsigned short* a, const unsigned short* b, const unsigned short* c,
                                             unsigned short* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const __half ha = __ushort_as_half(a[i]), hb = __ushort_as_half(b[i]), hc = __ushort_as_half(c[i]);
  unsigned short* o = out + 16 * i;
  o[0] = __half_as_ushort(__hadd(ha, hb));
  o[1] = __half_as_ushort(__hsub(ha, hb));
  o[2] = __half_as_ushort(__hmul(ha, hb));
  o[3] = __half_as_ushort(__hdiv(ha, hb));
  o[4] = __half_as_ushort(__hfma(ha, hb, hc));
  o[5] = __half_as_ushort(hsqrt(__habs(ha)));
  const __nv_bfloat16 ba = __ushort_as_bfloat16(a[i]), bb = __ushort_as_bfloat16(b[i]), bc = __ushort_as_bfloat16(c[i]);
  o[6] = __bfloat16_as_ushort(__hadd(ba, bb));
  o[7] = __bfloat16_as_ushort(__hsub(ba, bb));
  o[8] = __bfloat16_as_ushort(__hmul(ba, bb));
  o[9] = __bfloat16_as_ushort(__hdiv(ba, bb));
  o[10] = __bfloat16_as_ushort(__hfma(ba, bb, bc));
  o[11] = __bfloat16_as_ushort(hsqrt(__habs(ba)));
  // Pairs: each half on its own, operators as the functions.
  const __half2 pair = __hfma2(__halves2half2(ha, hb), __halves2half2(hb, hc), __halves2half2(hc, ha));
  o[12] = __half_as_ushort(__low2half(pair));
  o[13] = __half_as_ushort(__high2half(pair));
  o[14] = __half_as_ushort(ha * hb + hc);
  o[15] = (unsigned short)((ha < hb) | (ha == hb) << 1 | __hequ(ha, hb) << 2 | __hisnan(ha) << 3 |
                           __hbgt2(__halves2half2(ha, ha), __halves2half2(hb, hb)) << 4);
}

// The integer and SIMD intrinsics on pairs of words.
extern "C" __global__ void integer_intrinsics(const unsigned* a, const unsigned* b, unsigned* out, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const unsigned x = a[i], y = b[i];
  unsigned* o = out + 16 * i;
  o[0] = (unsigned)__dp4a((int)x, (int)y, 7);
  o[1] = __dp4a(x, y, 7u);
  o[2] = (unsigned)__dp2a_lo((int)x, (int)y, -3);
  o[3] = (unsigned)__dp2a_hi((int)x, (int)y, -3);
  o[4] = __funnelshift_l(x, y, y & 63);
  o[5] = __funnelshift_r(x, y, y & 63);
  o[6] = __funnelshift_lc(x, y, y & 63);
  o[7] = __fns(x, y & 31, (int)(y % 9) - 4);
  o[8] = __vadd4(x, y);
  o[9] = __vsub2(x, y);
  o[10] = __vabsdiffu4(x, y);
  o[11] = __vcmpeq4(x, y | 0x00ff00ffu);
  o[12] = __vaddss2(x, y);
  o[13] = __vsetgtu4(x, y);
  o[14] = __vsads2(x, y);
  o[15] = __vminu4(x, y) ^ __vmaxs2(x, y);
}

// The dynamic-programming intrinsics on triples of words, the narrow
// conversions to bytes and the integer minimum and maximum (14 words per triple).
extern "C" __global__ void dpx_intrinsics(const unsigned* a, const unsigned* b, const unsigned* c, unsigned* out,
                                          __grid_constant__ const int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  __prof_trigger(3);
  const unsigned x = a[i], y = b[i], z = c[i];
  unsigned* o = out + 14 * i;
  o[0] = (unsigned)__vimax3_s32((int)x, (int)y, (int)z);
  o[1] = __vimin3_u32(x, y, z);
  o[2] = __vimax3_s16x2_relu(x, y, z);
  o[3] = __vimin3_u16x2(x, y, z);
  o[4] = (unsigned)__viaddmax_s32((int)x, (int)y, (int)z);
  o[5] = __viaddmin_u16x2(x, y, z);
  o[6] = __viaddmax_s16x2_relu(x, y, z);
  o[7] = (unsigned)__viaddmin_s32_relu((int)x, (int)y, (int)z) ^ __vimin_s16x2_relu(x, y);
  bool pred = false, high = false, low = false;
  o[8] = (unsigned)__vibmax_s32((int)x, (int)y, &pred);
  o[9] = __vibmin_u16x2(x, y, &high, &low) ^ (pred | high << 1 | low << 2);
  o[10] = (unsigned char)__half2char_rz(__ushort_as_half((unsigned short)x)) |
          (unsigned)__half2uchar_rz(__ushort_as_half((unsigned short)y)) << 8 |
          (unsigned)__bfloat162uchar_rz(__ushort_as_bfloat16((unsigned short)z)) << 16;
  const __half2 nan_max = __hmax2_nan(__halves2half2(__ushort_as_half((unsigned short)x), __ushort_as_half(0x7e00)),
                                      __halves2half2(__ushort_as_half((unsigned short)y), __ushort_as_half(0x3c00)));
  o[11] = (unsigned)__half_as_ushort(__low2half(nan_max)) | (unsigned)__half_as_ushort(__high2half(nan_max)) << 16;
  o[12] = umin(x, y) ^ umax(y, z);
  const long long wide_x = (long long)(int)x * 3, wide_y = (long long)(int)y * 4;
  o[13] = (unsigned)((unsigned long long)(llmin(wide_x, wide_y) ^ llmax(wide_y, (long long)z)) >> 3) ^
          (unsigned)(ullmin((unsigned long long)wide_x, 5ull << 40) >> 9) ^
          (unsigned)(ullmax((unsigned long long)wide_y, (unsigned long long)z) >> 1);
}

// A divergent coalesced group in tiles of 4 by rank, as a coalesced group and
// as a thread_group (4 words per thread; lanes 0, 3, 6, ... stay out).
extern "C" __global__ void coalesced_tiles(unsigned* out) {
  const unsigned lane = threadIdx.x % 32;
  unsigned* o = out + 4 * threadIdx.x;
  if (lane % 3 == 0) return;
  const cg::coalesced_group active = cg::coalesced_threads();
  const cg::coalesced_group tile = cg::tiled_partition(active, 4);
  o[0] = tile.thread_rank() | tile.num_threads() << 8 | tile.meta_group_rank() << 16 | tile.meta_group_size() << 24;
  o[1] = tile.ballot(1);
  o[2] = tile.shfl(lane, 0);
  const cg::thread_group generic = cg::tiled_partition(static_cast<const cg::thread_group&>(active), 4);
  o[3] = generic.thread_rank() | generic.num_threads() << 8;
}

// The math functions and the rounding intrinsics (float and double out).
extern "C" __global__ void math_functions(const float* in, float* out, double* dout, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float x = in[i];
  float* o = out + 8 * i;
  o[0] = erfinvf(x);
  o[1] = erfcinvf(x + 1.0f);
  o[2] = normcdfinvf(0.5f * (x + 1.0f));
  o[3] = erfcxf(4.0f * x);
  o[4] = rhypotf(x, 2.0f);
  o[5] = rnorm3df(x, 2.0f, -1.5f);
  o[6] = cyl_bessel_i0f(8.0f * x);
  o[7] = __frsqrt_rn(x * x + 0.25f);
  double* d = dout + 4 * i;
  d[0] = __dadd_rz((double)x, 1e-30);
  d[1] = __ddiv_ru(1.0, (double)x + 3.0);
  d[2] = (double)__double2ll_rz(1e10 * x);
  d[3] = (double)__ll2float_rn(123456789012345ll * (long long)(i + 1));
}

// Cooperative groups in tiles of 4, 8, 16 and 32 (selected by `size`), and
// coalesced groups: 12 words per thread.
template <unsigned Size>
__device__ void tile_collectives(cg::thread_block block, const int* in, int* out) {
  auto tile = cg::tiled_partition<Size>(block);
  const int v = in[block.thread_rank()];
  int* o = out + 12 * block.thread_rank();
  o[0] = cg::reduce(tile, v, cg::plus<int>());
  o[1] = cg::reduce(tile, v, cg::less<int>());
  o[2] = cg::reduce(tile, v, cg::greater<int>());
  o[3] = cg::reduce(tile, v, cg::bit_xor<int>());
  o[4] = cg::inclusive_scan(tile, v);
  o[5] = cg::exclusive_scan(tile, v);
  o[6] = tile.shfl(v, (tile.thread_rank() + 1) % Size) + 1000 * tile.shfl_xor(v, 1);
  o[7] = (int)tile.ballot(v & 1);
  o[8] = (int)(tile.meta_group_rank() * 100 + tile.meta_group_size());
  o[9] = (int)tile.match_any(v & 3);
  // The threads with the same label, and those on each side of a predicate.
  cg::coalesced_group same = cg::labeled_partition(tile, v % 3);
  o[10] = (int)(same.num_threads() * 100 + same.thread_rank());
  cg::coalesced_group side = cg::binary_partition(tile, v > 0);
  o[11] = cg::reduce(side, v, cg::plus<int>());
}

extern "C" __global__ void group_collectives(const int* in, int* out, unsigned size) {
  cg::thread_block block = cg::this_thread_block();
  __shared__ int staged[256];
  cg::memcpy_async(block, staged, in, sizeof(int) * block.num_threads());
  cg::wait(block);
  if (size == 4) tile_collectives<4>(block, staged, out);
  if (size == 8) tile_collectives<8>(block, staged, out);
  if (size == 16) tile_collectives<16>(block, staged, out);
  if (size == 32) tile_collectives<32>(block, staged, out);
}

// __match_any_sync and __match_all_sync on 32- and 64-bit values.
extern "C" __global__ void matches(const long long* in, unsigned* out) {
  const long long v = in[threadIdx.x];
  int all32 = 0, all64 = 0;
  out[4 * threadIdx.x] = __match_any_sync(0xffffffffu, (int)v);
  out[4 * threadIdx.x + 1] = __match_any_sync(0xffffffffu, v);
  out[4 * threadIdx.x + 2] = __match_all_sync(0xffffffffu, (unsigned)(v >> 40), &all32) | (unsigned)all32 << 31;
  out[4 * threadIdx.x + 3] =
      threadIdx.x < 16 ? __match_all_sync(0x0000ffffu, v >> 40, &all64) | (unsigned)all64 << 31 : 0u;
}

// Complex arithmetic: a / b and |a| for pairs of complex numbers.
extern "C" __global__ void complex_arithmetic(const cuDoubleComplex* a, const cuDoubleComplex* b, cuDoubleComplex* out,
                                              int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  out[2 * i] = cuCdiv(a[i], b[i]);
  out[2 * i + 1] = make_cuDoubleComplex(cuCabs(a[i]), cuCreal(cuCmul(a[i], cuConj(b[i]))));
}

// 16-bit compare-and-swap, neighbours in one word changed by different blocks.
extern "C" __global__ void short_compare_and_swap(unsigned short* values, unsigned short* old) {
  const unsigned i = threadIdx.x * gridDim.x + blockIdx.x;
  old[i] = atomicCAS(&values[i], (unsigned short)i, (unsigned short)(i + 1000));
  atomicCAS(&values[i], (unsigned short)7, (unsigned short)9);  // never equal: leaves the value
}

__constant__ int address_constant[4];
__device__ int address_device[4];

// __isGlobal, __isConstant, __isLocal of one pointer, as bits 0, 1, 2.
__device__ unsigned long long address_space_bits(const void* pointer) {
  return __isGlobal(pointer) | __isConstant(pointer) << 1 | __isLocal(pointer) << 2;
}

// Where each kind of pointer lies and what the conversions make of it (17 words a thread).
// `window`: the bytes of a block's shared memory window.
extern "C" __global__ void address_spaces(const int* global, unsigned long long* out, size_t window) {
  __shared__ int tile[64];
  extern __shared__ int dynamic[];
  const unsigned t = threadIdx.x;
  volatile int local = int(t);
  int* mine = (int*)__cvta_shared_to_generic(__cvta_generic_to_shared(&dynamic[t]));
  *mine = int(t * 3 + blockIdx.x);
  tile[t] = 0;
  __syncthreads();
  unsigned long long* o = out + 17 * (blockIdx.x * blockDim.x + t);
  o[0] = __cvta_generic_to_shared(&tile[t]);
  o[1] = __cvta_generic_to_shared(&dynamic[t]);
  o[2] = __isShared(&tile[t]);
  o[3] = __isShared(&dynamic[t]);
  o[4] = __isShared(global + t);
  o[5] = __isShared((const int*)&local);
  o[6] = __isShared(__cvta_shared_to_generic(window - 1));
  o[7] = __isShared(__cvta_shared_to_generic(window));
  o[8] = __isShared((const char*)__cvta_shared_to_generic(0) - 1);
  o[9] = (unsigned long long)dynamic[(t + 1) % blockDim.x];
  o[10] = __cvta_generic_to_global(global + t);
  o[11] = (unsigned long long)*(const int*)__cvta_global_to_generic(__cvta_generic_to_global(global + t));
  o[12] = address_space_bits(global + t);
  o[13] = address_space_bits((const int*)&local);
  o[14] = address_space_bits(&tile[t]);
  o[15] = address_space_bits(&address_constant[t % 4]);
  o[16] = address_space_bits(&address_device[t % 4]);
}
