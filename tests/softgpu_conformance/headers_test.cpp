// The CUDA headers vorn-kcc provides, checked against references written
// from each function's definition (headers.cu has the probes).
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "driver_test_support.h"

namespace softgpu_test {
namespace {

using Headers = KernelTest;

enum Mode { nearest, toward_zero, down, up };

// A 16-bit floating format by its definition: every finite positive value
// (ascending, exact in double) and the rounding of a real to it.
class NarrowFormat {
 public:
  NarrowFormat(int exponent_bits, int fraction_bits) : fraction_bits_(fraction_bits) {
    const int bias = (1 << (exponent_bits - 1)) - 1, max_exponent = (1 << exponent_bits) - 1;
    for (uint32_t bits = 0; bits < (uint32_t(max_exponent) << fraction_bits); ++bits) {
      const int exponent = int(bits >> fraction_bits), fraction = int(bits & ((1u << fraction_bits) - 1));
      const double value = exponent == 0 ? std::ldexp(fraction, 1 - bias - fraction_bits)
                                         : std::ldexp((1 << fraction_bits) + fraction, exponent - bias - fraction_bits);
      values_.push_back({value, uint16_t(bits)});
    }
    infinity_ = uint16_t(max_exponent << fraction_bits);
  }
  double value(uint16_t bits) const {
    const uint16_t magnitude = bits & 0x7fff;
    if (magnitude > infinity_) return NAN;
    const double v = magnitude == infinity_ ? INFINITY : values_[magnitude].first;
    return bits & 0x8000 ? -v : v;
  }
  bool is_nan(uint16_t bits) const { return (bits & 0x7fff) > infinity_; }
  // The bits of v + tail rounded in `mode`: v is the exact value rounded to
  // a long double, tail (far below v's last place) what that rounding lost.
  uint16_t round(long double v, Mode mode, long double tail = 0) const {
    const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    const long double a = std::fabs(v);
    if (std::isinf(a)) return sign | infinity_;
    const long double beyond = std::signbit(v) ? -tail : tail;  // > 0: the exact magnitude is above a
    const double largest = values_.back().first;
    const long double half_ulp = std::ldexp(1.0L, std::ilogb(largest) - fraction_bits_ - 1);
    const bool away = (mode == up && !sign) || (mode == down && sign);  // away from zero
    auto below = std::upper_bound(values_.begin(), values_.end(), a,
                                  [](long double x, const auto& entry) { return x < entry.first; }) -
                 1;
    if (a > largest) {
      if (mode == nearest) return sign | (a >= largest + half_ulp ? infinity_ : values_.back().second);
      return sign | (away ? infinity_ : values_.back().second);
    }
    if (below->first == a) return sign | below->second;
    const auto above = below + 1;
    const uint16_t low = below->second, high = above == values_.end() ? infinity_ : above->second;
    if (mode == toward_zero) return sign | low;
    if (mode != nearest) return sign | (away ? high : low);
    const long double to_low = a - below->first, to_high = (above == values_.end() ? largest : above->first) - a;
    if (to_low == to_high && beyond != 0) return sign | (beyond > 0 ? high : low);  // not a tie after all
    return sign | (to_low < to_high ? low : to_high < to_low ? high : (low & 1) ? high : low);
  }

 private:
  int fraction_bits_;
  uint16_t infinity_;
  std::vector<std::pair<double, uint16_t>> values_;
};

const NarrowFormat& half_format() {
  static const NarrowFormat format(5, 10);
  return format;
}
const NarrowFormat& bfloat16_format() {
  static const NarrowFormat format(8, 7);
  return format;
}

// Floats that test the rounding: halfway cases, the edges of each format's
// range and subnormals, and random values of every magnitude.
std::vector<float> rounding_inputs() {
  std::vector<float> in{0.0f,           -0.0f,         1.0f,     65504.0f,      65519.99f, 65520.0f,
                        65536.0f,       1e-8f,         2.98e-8f, 2.9802322e-8f, 5.96e-8f,  6.1035156e-5f,
                        3.0e38f,        3.4028235e38f, INFINITY, -INFINITY,     NAN,       1.00048828125f,
                        1.00146484375f, 1.001953125f,  257.0f,   259.0f,        -1.5e-41f};
  std::mt19937 random(21);
  for (int i = 0; i < 4000; ++i) {
    uint32_t bits = random();
    if ((bits & 0x7f800000u) == 0x7f800000u) bits ^= 0x40000000u;  // finite
    float f;
    std::memcpy(&f, &bits, 4);
    in.push_back(f);
    in.push_back(std::ldexp(float(int(random() % 4096)) / 4096.0f + 1.0f, int(random() % 40) - 26));  // near halves
  }
  return in;
}

TEST_F(Headers, NarrowConversionsRoundInEveryDirection) {
  const auto in = rounding_inputs();
  const int n = int(in.size());
  CUdeviceptr d_in = upload(in), d_out = zeros<uint16_t>(8 * in.size());
  CU_ASSERT(launch("narrow_conversions", {unsigned(n + 127) / 128}, {128}, {&d_in, &d_out, const_cast<int*>(&n)}));
  const auto out = download<uint16_t>(d_out, 8 * in.size());
  for (int i = 0; i < n; ++i)
    for (int m = 0; m < 4; ++m) {
      const NarrowFormat* formats[2] = {&half_format(), &bfloat16_format()};
      for (int f = 0; f < 2; ++f) {
        const uint16_t got = out[8 * i + 4 * f + m];
        if (std::isnan(in[i])) {
          EXPECT_TRUE(formats[f]->is_nan(got)) << in[i];
          continue;
        }
        ASSERT_EQ(got, formats[f]->round(in[i], Mode(m)))
            << (f ? "bfloat16 " : "half ") << "mode " << m << " of " << std::hexfloat << in[i];
      }
    }
}

TEST_F(Headers, NarrowValuesConvertToFloatExactly) {
  CUdeviceptr d_half = zeros<float>(65536), d_bfloat = zeros<float>(65536);
  CU_ASSERT(launch("narrow_to_float", {256}, {256}, {&d_half, &d_bfloat}));
  const auto halves = download<float>(d_half, 65536), bfloats = download<float>(d_bfloat, 65536);
  for (uint32_t bits = 0; bits < 65536; ++bits) {
    const double h = half_format().value(uint16_t(bits)), b = bfloat16_format().value(uint16_t(bits));
    if (std::isnan(h)) EXPECT_TRUE(std::isnan(halves[bits])) << bits;
    else ASSERT_EQ(double(halves[bits]), h) << bits;
    if (std::isnan(b)) EXPECT_TRUE(std::isnan(bfloats[bits])) << bits;
    else ASSERT_EQ(double(bfloats[bits]), b) << bits;
  }
}

// Each operation rounds its exact result once (long double holds the exact
// sums, products, quotients' and roots' nearest values closely enough).
TEST_F(Headers, NarrowArithmeticIsCorrectlyRounded) {
  const int n = 3000;
  std::mt19937 random(22);
  auto finite = [&](const NarrowFormat& format, int max_exponent_bits) {
    for (;;) {
      const uint16_t bits = uint16_t(random());
      if (!std::isinf(format.value(bits)) && !format.is_nan(bits) && ((bits >> 10) & 0x1f) < max_exponent_bits)
        return bits;
    }
  };
  std::vector<uint16_t> a(n), b(n), c(n);
  for (int i = 0; i < n; ++i) {
    a[i] = finite(half_format(), 31);
    b[i] = finite(half_format(), 31);
    c[i] = finite(half_format(), 31);
  }
  CUdeviceptr d_a = upload(a), d_b = upload(b), d_c = upload(c), d_out = zeros<uint16_t>(16 * n);
  int count = n;
  CU_ASSERT(launch("narrow_arithmetic", {(n + 127) / 128}, {128}, {&d_a, &d_b, &d_c, &d_out, &count}));
  const auto out = download<uint16_t>(d_out, 16 * n);
  for (int i = 0; i < n; ++i) {
    for (int f = 0; f < 2; ++f) {
      const NarrowFormat& format = f ? bfloat16_format() : half_format();
      const long double x = format.value(a[i]), y = format.value(b[i]), z = format.value(c[i]);
      if (std::isnan(double(x)) || std::isnan(double(y)) || std::isnan(double(z))) continue;
      // The fused sum as a long double and what its rounding lost (the product is exact).
      const long double product = x * y, fused = product + z, kept = fused - z;
      const long double lost = (product - kept) + (z - (fused - kept));
      const long double exact[6] = {x + y, x - y, x * y, x / y, fused, std::sqrt(std::fabs(x))};
      for (int op = 0; op < 6; ++op) {
        const uint16_t got = out[16 * i + 6 * f + op];
        if (std::isnan(double(exact[op]))) {
          EXPECT_TRUE(format.is_nan(got));
          continue;
        }
        const uint16_t expected = format.round(exact[op], nearest, op == 4 ? lost : 0);
        // A zero's sign: the reference's long double keeps it; both zeros compare equal.
        if ((got & 0x7fff) == 0 && (expected & 0x7fff) == 0) continue;
        ASSERT_EQ(got, expected) << (f ? "bfloat16" : "half") << " op " << op << " of " << double(x) << ", "
                                 << double(y) << ", " << double(z);
      }
    }
    const NarrowFormat& h = half_format();
    const long double x = h.value(a[i]), y = h.value(b[i]), z = h.value(c[i]);
    auto same = [&](uint16_t got, long double exact) {
      return ((got & 0x7fff) == 0 && exact == 0) || got == h.round(exact, nearest);
    };
    EXPECT_TRUE(same(out[16 * i + 12], x * y + z)) << "__hfma2, low half";
    EXPECT_TRUE(same(out[16 * i + 13], y * z + x)) << "__hfma2, high half";
    // ha * hb + hc: the product rounded, then the sum.
    EXPECT_TRUE(same(out[16 * i + 14], h.value(h.round(x * y, nearest)) + z)) << "operators";
    const unsigned flags = (x < y) | (x == y) << 1 | (x == y) << 2 | 0 << 3 | (x > y) << 4;
    EXPECT_EQ(out[16 * i + 15], flags) << "comparisons of " << double(x) << ", " << double(y);
  }
}

// The references, from the definitions in the programming guide.
uint32_t lanes(uint32_t x, uint32_t y, int bits, auto op) {
  uint32_t result = 0;
  for (int i = 0; i < 32; i += bits) {
    const uint32_t mask = (1u << bits) - 1, ua = (x >> i) & mask, ub = (y >> i) & mask;
    const int sa = int(ua << (32 - bits)) >> (32 - bits), sb = int(ub << (32 - bits)) >> (32 - bits);
    result |= (uint32_t(op(ua, ub, sa, sb)) & mask) << i;
  }
  return result;
}

TEST_F(Headers, IntegerAndSimdIntrinsicsFollowTheirDefinitions) {
  const int n = 2000;
  std::mt19937 random(23);
  std::vector<uint32_t> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[i] = random();
    b[i] = i % 7 == 0 ? a[i] : random();
  }
  CUdeviceptr d_a = upload(a), d_b = upload(b), d_out = zeros<uint32_t>(16 * n);
  int count = n;
  CU_ASSERT(launch("integer_intrinsics", {(n + 127) / 128}, {128}, {&d_a, &d_b, &d_out, &count}));
  const auto out = download<uint32_t>(d_out, 16 * n);
  for (int i = 0; i < n; ++i) {
    const uint32_t x = a[i], y = b[i];
    int signed_dot = 7, dot2_lo = -3, dot2_hi = -3;
    uint32_t unsigned_dot = 7;
    for (int k = 0; k < 4; ++k) {
      signed_dot += int(int8_t(x >> (8 * k))) * int(int8_t(y >> (8 * k)));
      unsigned_dot += ((x >> (8 * k)) & 0xff) * ((y >> (8 * k)) & 0xff);
    }
    for (int k = 0; k < 2; ++k) {
      dot2_lo += int(int16_t(x >> (16 * k))) * int(int8_t(y >> (8 * k)));
      dot2_hi += int(int16_t(x >> (16 * k))) * int(int8_t(y >> (8 * k + 16)));
    }
    const uint64_t joined = uint64_t(y) << 32 | x;
    const unsigned shift = y & 63;
    int nth = -1;  // __fns: the (offset)th set bit from base, upward or downward
    {
      const int base = int(y & 31), offset = int(y % 9) - 4;
      if (offset == 0) nth = (x >> base) & 1 ? base : -1;
      else
        for (int p = base, left = std::abs(offset); p >= 0 && p<32; p += offset> 0 ? 1 : -1)
          if ((x >> p) & 1 && --left == 0) {
            nth = p;
            break;
          }
    }
    uint32_t sads = 0;
    for (int k = 0; k < 2; ++k) sads += uint32_t(std::abs(int(int16_t(x >> (16 * k))) - int(int16_t(y >> (16 * k)))));
    const uint32_t expected[16] = {
        uint32_t(signed_dot),
        unsigned_dot,
        uint32_t(dot2_lo),
        uint32_t(dot2_hi),
        uint32_t((joined << (shift & 31)) >> 32),
        uint32_t(joined >> (shift & 31)),
        uint32_t(shift >= 32 ? uint32_t(joined) : uint32_t((joined << shift) >> 32)),
        uint32_t(nth),
        lanes(x, y, 8, [](uint32_t p, uint32_t q, int, int) { return p + q; }),
        lanes(x, y, 16, [](uint32_t p, uint32_t q, int, int) { return p - q; }),
        lanes(x, y, 8, [](uint32_t p, uint32_t q, int, int) { return p > q ? p - q : q - p; }),
        lanes(x, y | 0x00ff00ffu, 8, [](uint32_t p, uint32_t q, int, int) { return p == q ? 0xff : 0; }),
        lanes(x, y, 16, [](uint32_t, uint32_t, int p, int q) { return std::clamp(p + q, -32768, 32767); }),
        lanes(x, y, 8, [](uint32_t p, uint32_t q, int, int) { return p > q ? 1 : 0; }),
        sads,
        lanes(x, y, 8, [](uint32_t p, uint32_t q, int, int) { return std::min(p, q); }) ^
            lanes(x, y, 16, [](uint32_t, uint32_t, int p, int q) { return std::max(p, q); }),
    };
    for (int k = 0; k < 16; ++k)
      ASSERT_EQ(out[16 * i + k], expected[k]) << "intrinsic " << k << " of " << x << ", " << y;
  }
}

// Each halfword of three words through op, signed or unsigned.
uint32_t halves(uint32_t x, uint32_t y, uint32_t z, bool is_signed, auto op) {
  uint32_t result = 0;
  for (int i = 0; i < 32; i += 16) {
    auto lane = [&](uint32_t w) { return is_signed ? int(int16_t(w >> i)) : int(uint16_t(w >> i)); };
    result |= (uint32_t(op(lane(x), lane(y), lane(z))) & 0xffffu) << i;
  }
  return result;
}

TEST_F(Headers, DynamicProgrammingAndMinMaxIntrinsicsFollowTheirDefinitions) {
  const int n = 3000;
  std::mt19937 random(29);
  // Small values too, so that sums wrap, lanes tie and results go below 0.
  auto draw = [&](int i) { return i % 3 == 0 ? uint32_t(random()) & 0x80078007u : uint32_t(random()); };
  std::vector<uint32_t> a(n), b(n), c(n);
  for (int i = 0; i < n; ++i) {
    a[i] = draw(i);
    b[i] = i % 5 == 0 ? a[i] : draw(i + 1);
    c[i] = draw(i + 2);
  }
  CUdeviceptr d_a = upload(a), d_b = upload(b), d_c = upload(c), d_out = zeros<uint32_t>(14 * n);
  int count = n;
  CU_ASSERT(launch("dpx_intrinsics", {(n + 127) / 128}, {128}, {&d_a, &d_b, &d_c, &d_out, &count}));
  const auto out = download<uint32_t>(d_out, 14 * n);
  const NarrowFormat& h = half_format();
  const NarrowFormat& bf = bfloat16_format();
  // Toward zero, NaN to 0, beyond the byte's range its bound.
  auto to_byte = [](long double v, bool nan, int low, int high) {
    return nan ? 0u : uint32_t(int(std::clamp<long double>(std::trunc(v), low, high))) & 0xffu;
  };
  for (int i = 0; i < n; ++i) {
    const uint32_t x = a[i], y = b[i], z = c[i];
    const int sx = int(x), sy = int(y), sz = int(z);
    const int wrapped_sum = int(x + y);
    auto relu = [](int v) { return std::max(v, 0); };
    auto add16 = [](int p, int q) { return int(int16_t(uint16_t(p + q))); };
    auto add16u = [](int p, int q) { return int(uint16_t(p + q)); };
    const bool pick_high = uint16_t(x >> 16) <= uint16_t(y >> 16), pick_low = uint16_t(x) <= uint16_t(y);
    const uint32_t picked = ((pick_high ? x : y) & 0xffff0000u) | ((pick_low ? x : y) & 0xffffu);
    const bool first_max = sx >= sy;
    const uint16_t hx = uint16_t(x), hy = uint16_t(y), bz = uint16_t(z);
    const bool x_nan = h.is_nan(hx), y_nan = h.is_nan(hy);
    // Either NaN: the canonical NaN.
    const uint16_t low_max = x_nan || y_nan ? 0x7fff : h.value(hx) > h.value(hy) ? hx : hy;
    const int64_t wide_x = int64_t(sx) * 3, wide_y = int64_t(sy) * 4;
    const uint32_t expected[14] = {
        uint32_t(std::max({sx, sy, sz})),
        std::min({x, y, z}),
        halves(x, y, z, true,
               [&](int p, int q, int r) {
                 return relu(std::max({p, q, r}));
               }),
        halves(x, y, z, false,
               [](int p, int q, int r) {
                 return std::min({p, q, r});
               }),
        uint32_t(std::max(wrapped_sum, sz)),
        halves(x, y, z, false, [&](int p, int q, int r) { return std::min(add16u(p, q), r); }),
        halves(x, y, z, true, [&](int p, int q, int r) { return relu(std::max(add16(p, q), r)); }),
        uint32_t(relu(std::min(wrapped_sum, sz))) ^
            halves(x, y, 0, true, [&](int p, int q, int) { return relu(std::min(p, q)); }),
        uint32_t(first_max ? sx : sy),
        picked ^ (uint32_t(first_max) | uint32_t(pick_high) << 1 | uint32_t(pick_low) << 2),
        to_byte(h.value(hx), x_nan, -128, 127) | to_byte(h.value(hy), y_nan, 0, 255) << 8 |
            to_byte(bf.value(bz), bf.is_nan(bz), 0, 255) << 16,
        uint32_t(low_max) | 0x7fffu << 16,
        std::min(x, y) ^ std::max(y, z),
        uint32_t(uint64_t(std::min(wide_x, wide_y) ^ std::max(wide_y, int64_t(z))) >> 3) ^
            uint32_t(std::min(uint64_t(wide_x), uint64_t(5) << 40) >> 9) ^
            uint32_t(std::max(uint64_t(wide_y), uint64_t(z)) >> 1),
    };
    for (int k = 0; k < 14; ++k)
      ASSERT_EQ(out[14 * i + k], expected[k]) << "intrinsic " << k << " of " << x << ", " << y << ", " << z;
  }
}

TEST_F(Headers, MathFunctionsMatchTheirDefinitions) {
  const int n = 999;
  std::vector<float> in(n);
  for (int i = 0; i < n; ++i) in[i] = -0.999f + 1.998f * float(i) / float(n - 1);
  CUdeviceptr d_in = upload(in), d_out = zeros<float>(8 * n), d_dout = zeros<double>(4 * n);
  int count = n;
  CU_ASSERT(launch("math_functions", {(n + 127) / 128}, {128}, {&d_in, &d_out, &d_dout, &count}));
  const auto out = download<float>(d_out, 8 * n);
  const auto dout = download<double>(d_dout, 4 * n);
  auto near = [](double got, double expected, double ulps) {
    return std::fabs(got - expected) <= ulps * std::fabs(expected) * 0x1p-23 + 1e-37;
  };
  for (int i = 0; i < n; ++i) {
    const long double x = in[i];
    const float* o = &out[8 * i];
    // The inverses, through the functions they invert.
    EXPECT_TRUE(near(std::erf((long double)o[0]), x, 4) || std::fabs(x) > 0.99) << "erfinvf " << double(x);
    EXPECT_TRUE(near(std::erfc((long double)o[1]), x + 1, 4)) << "erfcinvf " << double(x);
    EXPECT_TRUE(near(0.5L * std::erfc(-(long double)o[2] / std::sqrt(2.0L)), 0.5L * (x + 1), 4)) << "normcdfinvf";
    EXPECT_TRUE(near(o[3], std::exp(16 * x * x) * std::erfc(4 * x), 4)) << "erfcxf " << double(x);
    EXPECT_TRUE(near(o[4], 1 / std::hypot(x, 2.0L), 2)) << "rhypotf";
    EXPECT_TRUE(near(o[5], 1 / std::sqrt(x * x + 4 + 2.25L), 2)) << "rnorm3df";
    EXPECT_TRUE(near(o[6], std::cyl_bessel_i(0.0L, std::fabs(8 * x)), 4)) << "cyl_bessel_i0f " << double(x);
    const float square = in[i] * in[i], argument = square + 0.25f;                  // as the kernel rounds them
    EXPECT_EQ(o[7], float(1 / std::sqrt((long double)argument))) << "__frsqrt_rn";  // correctly rounded
    const double* d = &dout[4 * i];
    EXPECT_EQ(d[0], x == 0 ? 1e-30 : x > 0 ? double(x) : std::nextafter(double(x), 0.0)) << "__dadd_rz";
    const long double quotient = 1.0L / (double(x) + 3.0);
    EXPECT_TRUE(d[1] >= quotient && std::nextafter(d[1], -INFINITY) < quotient) << "__ddiv_ru";
    EXPECT_EQ(d[2], std::trunc(1e10 * double(x))) << "__double2ll_rz";
    EXPECT_EQ(d[3], double(float(123456789012345ll * (i + 1)))) << "__ll2float_rn";
  }
}

// Tiles of every size: reductions and scans with the standard operators,
// shuffles, votes, matches, the tile's place among its siblings, and
// labeled and binary partitions; the input staged by memcpy_async.
TEST_F(Headers, CooperativeGroupsOfEveryTileSize) {
  const unsigned threads = 96;
  std::vector<int> in(threads);
  for (unsigned i = 0; i < threads; ++i) in[i] = int((i * 37 + 11) % 23) - 9;
  CUdeviceptr d_in = upload(in), d_out = zeros<int>(12 * threads);
  for (unsigned size : {4u, 8u, 16u, 32u}) {
    CU_ASSERT(launch("group_collectives", {1}, {threads}, {&d_in, &d_out, &size}));
    const auto out = download<int>(d_out, 12 * threads);
    for (unsigned t = 0; t < threads; ++t) {
      const unsigned first = t / size * size, rank = t - first;
      const auto tile = [&](unsigned r) { return in[first + r]; };
      int sum = 0, least = tile(0), most = tile(0), bits = 0, inclusive = 0, exclusive = 0;
      unsigned ballot = 0, match = 0, same = 0, same_rank = 0;
      int side = 0;
      for (unsigned r = 0; r < size; ++r) {
        sum += tile(r);
        least = std::min(least, tile(r));
        most = std::max(most, tile(r));
        bits ^= tile(r);
        if (r <= rank) inclusive += tile(r);
        if (r < rank) exclusive += tile(r);
        ballot |= unsigned(tile(r) & 1) << r;
        match |= unsigned((tile(r) & 3) == (tile(rank) & 3)) << r;
        if (tile(r) % 3 == tile(rank) % 3) {
          ++same;
          same_rank += r < rank;
        }
        if ((tile(r) > 0) == (tile(rank) > 0)) side += tile(r);
      }
      const int expected[12] = {sum,
                                least,
                                most,
                                bits,
                                inclusive,
                                exclusive,
                                tile((rank + 1) % size) + 1000 * tile(rank ^ 1),
                                int(ballot),
                                int(t / size * 100 + threads / size),
                                int(match),
                                int(same * 100 + same_rank),
                                side};
      for (int k = 0; k < 12; ++k)
        ASSERT_EQ(out[12 * t + k], expected[k]) << "size " << size << " thread " << t << " answer " << k;
    }
  }
}

TEST_F(Headers, CoalescedGroupsInTilesByRank) {
  const unsigned threads = 64;
  CUdeviceptr d_out = zeros<uint32_t>(4 * threads);
  CU_ASSERT(launch("coalesced_tiles", {1}, {threads}, {&d_out}));
  const auto out = download<uint32_t>(d_out, 4 * threads);
  std::vector<unsigned> active;  // the lanes that take part, by rank
  for (unsigned lane = 0; lane < 32; ++lane)
    if (lane % 3 != 0) active.push_back(lane);
  const unsigned tiles = (unsigned(active.size()) + 3) / 4;
  for (unsigned i = 0; i < threads; ++i) {
    const unsigned lane = i % 32;
    const uint32_t* o = &out[4 * i];
    if (lane % 3 == 0) {
      EXPECT_EQ(o[0] | o[1] | o[2] | o[3], 0u) << "thread " << i;
      continue;
    }
    const unsigned rank = unsigned(std::find(active.begin(), active.end(), lane) - active.begin());
    const unsigned tile = rank / 4, size = std::min(4u, unsigned(active.size()) - 4 * tile);
    EXPECT_EQ(o[0], rank % 4 | size << 8 | tile << 16 | tiles << 24) << "thread " << i;
    EXPECT_EQ(o[1], (1u << size) - 1) << "thread " << i;
    EXPECT_EQ(o[2], active[4 * tile]) << "thread " << i;
    EXPECT_EQ(o[3], rank % 4 | size << 8) << "thread " << i;
  }
}

TEST_F(Headers, MatchesOf32And64BitValues) {
  std::vector<long long> in(32);
  for (int i = 0; i < 32; ++i) in[i] = (long long)(i % 4) << 40 | (i % 3);  // low word: i % 3; high: i % 4
  in[31] = (long long)3 << 40;                                              // lanes 0..15 stay mixed
  CUdeviceptr d_in = upload(in), d_out = zeros<unsigned>(4 * 32);
  CU_ASSERT(launch("matches", {1}, {32}, {&d_in, &d_out}));
  const auto out = download<unsigned>(d_out, 4 * 32);
  for (int i = 0; i < 32; ++i) {
    unsigned low = 0, whole = 0;
    for (int l = 0; l < 32; ++l) {
      low |= unsigned(int(in[l]) == int(in[i])) << l;
      whole |= unsigned(in[l] == in[i]) << l;
    }
    EXPECT_EQ(out[4 * i], low) << i;
    EXPECT_EQ(out[4 * i + 1], whole) << i;
    EXPECT_EQ(out[4 * i + 2], 0u) << "the high words differ: no match, predicate false";
    if (i < 16) EXPECT_EQ(out[4 * i + 3], 0u) << i;
  }
}

TEST_F(Headers, ComplexQuotientsAndMagnitudes) {
  const std::vector<std::complex<double>> a{{1, 2}, {-3, 0.5}, {1e300, 1e300}, {0, -1}};
  const std::vector<std::complex<double>> b{{3, -4}, {0.25, 8}, {1e300, -1e299}, {2, 0}};
  CUdeviceptr d_a = upload(a), d_b = upload(b), d_out = zeros<std::complex<double>>(2 * a.size());
  int n = int(a.size());
  CU_ASSERT(launch("complex_arithmetic", {1}, {32}, {&d_a, &d_b, &d_out, &n}));
  const auto out = download<std::complex<double>>(d_out, 2 * a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::complex<long double> x(a[i]), y(b[i]);
    const std::complex<long double> q = x / y;
    EXPECT_NEAR(double(out[2 * i].real()), double(q.real()), 1e-14 * std::abs(double(std::abs(q)))) << i;
    EXPECT_NEAR(double(out[2 * i].imag()), double(q.imag()), 1e-14 * std::abs(double(std::abs(q)))) << i;
    EXPECT_NEAR(out[2 * i + 1].real(), double(std::abs(x)), 1e-15 * double(std::abs(x))) << i;
  }
}

TEST_F(Headers, ShortCompareAndSwapLeavesItsNeighbours) {
  const unsigned blocks = 6, threads = 128, n = blocks * threads;
  std::vector<uint16_t> values(n);
  for (unsigned i = 0; i < n; ++i) values[i] = uint16_t(i);
  softgpu::control::set_threads(6);
  CUdeviceptr d_values = upload(values), d_old = zeros<uint16_t>(n);
  CU_ASSERT(launch("short_compare_and_swap", {blocks}, {threads}, {&d_values, &d_old}));
  const auto after = download<uint16_t>(d_values, n), old = download<uint16_t>(d_old, n);
  for (unsigned i = 0; i < n; ++i) {
    ASSERT_EQ(old[i], i) << i;
    ASSERT_EQ(after[i], i + 1000) << i;
  }
}

// Shared addresses are offsets into the block's own window, the same in every
// block whichever runner holds it; other pointers are not shared, and a
// global address is the device pointer itself.
TEST_F(Headers, AddressSpacePredicatesAndConversions) {
  constexpr unsigned blocks = 6, threads = 64, words = 17;
  constexpr size_t window = 101376;  // the device's shared memory per block
  std::vector<int> values(threads);
  for (unsigned i = 0; i < threads; ++i) values[i] = int(i * 7 + 1);
  CUdeviceptr d_values = upload(values);
  for (const unsigned pool : {1u, 6u}) {
    softgpu::control::set_threads(pool);
    CUdeviceptr d_out = zeros<uint64_t>(blocks * threads * words);
    size_t window_bytes = window;
    CU_ASSERT(launch("address_spaces", {blocks}, {threads}, {&d_values, &d_out, &window_bytes}, threads * sizeof(int)));
    const auto out = download<uint64_t>(d_out, blocks * threads * words);
    const uint64_t tile = out[0], dynamic = out[1];
    EXPECT_GE(dynamic, tile + threads * sizeof(int)) << "the dynamic part follows the static one";
    EXPECT_LT(dynamic + threads * sizeof(int), window);
    for (unsigned b = 0; b < blocks; ++b)
      for (unsigned t = 0; t < threads; ++t) {
        const uint64_t* o = &out[(b * threads + t) * words];
        const std::vector<uint64_t> expected{
            tile + 4 * t, dynamic + 4 * t, 1, 1, 0, 0, 1, 0, 0, (t + 1) % threads * 3 + b, d_values + 4 * t,
            uint64_t(values[t]),
            // __isGlobal | __isConstant << 1 | __isLocal << 2: a device allocation, a local, a shared, a
            // __constant__ and a __device__ variable
            1, 4, 0, 2, 1};
        for (unsigned w = 0; w < words; ++w)
          ASSERT_EQ(o[w], expected[w]) << "pool " << pool << " block " << b << " thread " << t << " word " << w;
      }
  }
}

}  // namespace
}  // namespace softgpu_test
