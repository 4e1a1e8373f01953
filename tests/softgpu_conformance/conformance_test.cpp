// Kernels in the shape of the vendor's public samples (kernels/, built as
// written with vorn-kcc and the CUDA headers it provides), each run on the
// software GPU at 1 and 6 CPU threads and checked against a CPU reference.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "driver_test_support.h"

// The cooperative launch, as the software GPU exports it (the GPU layer does not bind it).
extern "C" CUresult cuLaunchCooperativeKernel(CUfunction f, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                                              unsigned block_x, unsigned block_y, unsigned block_z,
                                              unsigned shared_bytes, CUstream stream, void** params);

namespace softgpu_test {
namespace {

class Conformance : public KernelTest, public testing::WithParamInterface<std::tuple<const char*, unsigned>> {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    softgpu::control::set_threads(std::get<1>(GetParam()));
  }
};

template <typename T>
std::vector<T> random_values(std::size_t n, unsigned seed, T low, T high) {
  std::mt19937 random(seed);
  std::vector<T> values(n);
  if constexpr (std::is_floating_point_v<T>) {
    std::uniform_real_distribution<T> uniform(low, high);
    for (T& v : values) v = uniform(random);
  } else {
    std::uniform_int_distribution<T> uniform(low, high);
    for (T& v : values) v = uniform(random);
  }
  return values;
}

// ---------------------------------------------------------------- the samples

void reduction(Conformance& t) {
  const unsigned n = 1 << 20;
  const auto ints = random_values<int>(n, 1, -100, 100);
  const int blocks = 64;
  CUdeviceptr d_in = t.upload(ints), d_out = t.zeros<int>(blocks);
  unsigned count = n;
  CU_ASSERT(t.launch("_Z12reduce_tilesIiLj256EEvPKT_PS0_j", {blocks}, {256}, {&d_in, &d_out, &count}));
  const auto sums = t.download<int>(d_out, blocks);
  // Block b adds the pairs of elements its grid-stride loop visits.
  for (int b = 0; b < blocks; ++b) {
    long long expected = 0;
    for (unsigned i = b * 512; i < n; i += 512 * blocks)
      for (unsigned j = i; j < std::min(n, i + 512); ++j) expected += ints[j];
    ASSERT_EQ(sums[b], expected) << "block " << b;
  }
  const long long total = std::accumulate(ints.begin(), ints.end(), 0ll);
  EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), 0ll), total);

  const auto floats = random_values<float>(n, 2, -1.0f, 1.0f);
  CUdeviceptr d_floats = t.upload(floats), d_float_sums = t.zeros<float>(blocks);
  CU_ASSERT(t.launch("_Z12reduce_tilesIfLj128EEvPKT_PS0_j", {blocks}, {128}, {&d_floats, &d_float_sums, &count}));
  const auto float_sums = t.download<float>(d_float_sums, blocks);
  double expected_float = 0, got_float = 0;
  for (float v : floats) expected_float += v;
  for (float v : float_sums) got_float += v;
  EXPECT_NEAR(got_float, expected_float, 1e-2);

  CUdeviceptr d_group_sums = t.zeros<int>(blocks);
  CU_ASSERT(t.launch("reduce_groups", {blocks}, {192}, {&d_in, &d_group_sums, &count}));
  const auto group_sums = t.download<int>(d_group_sums, blocks);
  for (int b = 0; b < blocks; ++b) {
    long long expected = 0;
    for (unsigned i = b * 192; i < n; i += 192 * blocks)
      for (unsigned j = i; j < std::min(n, i + 192); ++j) expected += ints[j];
    ASSERT_EQ(group_sums[b], expected) << "block " << b;
  }
}

void shuffle_scan(Conformance& t) {
  const int block = 256, blocks = 40, n = block * blocks;
  const auto in = random_values<int>(n, 3, -9, 9);
  CUdeviceptr d_in = t.upload(in), d_out = t.zeros<int>(n), d_sums = t.zeros<int>(blocks);
  int width = 32;
  CU_ASSERT(t.launch("shfl_scan", {blocks}, {block}, {&d_in, &d_out, &d_sums, &width}, block / 32 * sizeof(int)));
  const auto out = t.download<int>(d_out, n);
  const auto sums = t.download<int>(d_sums, blocks);
  for (int b = 0; b < blocks; ++b) {
    int running = 0;
    for (int i = 0; i < block; ++i) {
      running += in[b * block + i];
      ASSERT_EQ(out[b * block + i], running) << "block " << b << " element " << i;
    }
    EXPECT_EQ(sums[b], running);
  }
}

void padded_transpose(Conformance& t) {
  const int width = 96, height = 160;
  const auto in = random_values<float>(width * height, 4, -1.0f, 1.0f);
  CUdeviceptr d_in = t.upload(in), d_out = t.zeros<float>(width * height);
  int w = width, h = height;
  CU_ASSERT(t.launch("transpose_padded", {width / 32, height / 32}, {32, 8}, {&d_out, &d_in, &w, &h}));
  const auto out = t.download<float>(d_out, width * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) ASSERT_EQ(out[x * height + y], in[y * width + x]) << x << "," << y;
}

void tiled_multiply(Conformance& t) {
  for (const auto& [name, tile] :
       {std::pair{"_Z10matrix_mulILi16EEvPfPKfS2_ii", 16}, std::pair{"_Z10matrix_mulILi32EEvPfPKfS2_ii", 32}}) {
    const int ha = 2 * tile, wa = 3 * tile, wb = 4 * tile;
    const auto a = random_values<float>(ha * wa, 5, -1.0f, 1.0f), b = random_values<float>(wa * wb, 6, -1.0f, 1.0f);
    CUdeviceptr d_a = t.upload(a), d_b = t.upload(b), d_c = t.zeros<float>(ha * wb);
    int width_a = wa, width_b = wb;
    CU_ASSERT(t.launch(name, {unsigned(wb / tile), unsigned(ha / tile)}, {unsigned(tile), unsigned(tile)},
                       {&d_c, &d_a, &d_b, &width_a, &width_b}));
    const auto c = t.download<float>(d_c, ha * wb);
    for (int i = 0; i < ha; ++i)
      for (int j = 0; j < wb; ++j) {
        double expected = 0;
        for (int k = 0; k < wa; ++k) expected += double(a[i * wa + k]) * b[k * wb + j];
        ASSERT_NEAR(c[i * wb + j], expected, 1e-4) << name << " " << i << "," << j;
      }
  }
}

void histogram(Conformance& t) {
  const unsigned words = 100003, partials = 64;
  const auto data = random_values<unsigned>(words, 7, 0u, ~0u);
  CUdeviceptr d_data = t.upload(data), d_partial = t.zeros<unsigned>(partials * 256), d_hist = t.zeros<unsigned>(256);
  unsigned count = words, partial_count = partials;
  CU_ASSERT(t.launch("histogram256", {partials}, {192}, {&d_partial, &d_data, &count}));
  CU_ASSERT(t.launch("merge_histogram256", {256}, {256}, {&d_hist, &d_partial, &partial_count}));
  std::vector<unsigned> expected(256);
  for (unsigned word : data)
    for (int byte = 0; byte < 4; ++byte) ++expected[(word >> (8 * byte)) & 0xff];
  EXPECT_EQ(t.download<unsigned>(d_hist, 256), expected);
}

void bitonic_sort(Conformance& t) {
  const unsigned length = 1024, batches = 12;
  const auto keys = random_values<unsigned>(length * batches, 8, 0u, 5000u);
  std::vector<unsigned> values(keys.size());
  std::iota(values.begin(), values.end(), 0u);
  for (unsigned direction : {0u, 1u}) {
    CUdeviceptr d_keys = t.upload(keys), d_values = t.upload(values);
    CUdeviceptr d_keys_out = t.zeros<unsigned>(keys.size()), d_values_out = t.zeros<unsigned>(keys.size());
    unsigned len = length, dir = direction;
    CU_ASSERT(t.launch("bitonic_sort_shared", {batches}, {length / 2},
                       {&d_keys_out, &d_values_out, &d_keys, &d_values, &len, &dir}, 2 * length * sizeof(unsigned)));
    const auto sorted = t.download<unsigned>(d_keys_out, keys.size());
    const auto carried = t.download<unsigned>(d_values_out, keys.size());
    for (unsigned b = 0; b < batches; ++b) {
      std::vector<unsigned> expected(keys.begin() + b * length, keys.begin() + (b + 1) * length);
      if (direction) std::sort(expected.begin(), expected.end());
      else std::sort(expected.begin(), expected.end(), std::greater<>());
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), sorted.begin() + b * length))
          << "batch " << b << " direction " << direction;
      for (unsigned i = 0; i < length; ++i)  // each value still travels with its key
        ASSERT_EQ(keys[carried[b * length + i]], sorted[b * length + i]);
    }
  }
}

void separable_convolution(Conformance& t) {
  const int radius = 8, w = 256, h = 128;
  const auto filter = random_values<float>(2 * radius + 1, 9, 0.0f, 1.0f);
  CUdeviceptr d_filter = 0;
  std::size_t filter_bytes = 0;
  CU_ASSERT(cuModuleGetGlobal_v2(&d_filter, &filter_bytes, t.module(), "c_Kernel"));
  ASSERT_EQ(filter_bytes, filter.size() * sizeof(float));
  CU_ASSERT(cuMemcpyHtoD_v2(d_filter, filter.data(), filter_bytes));
  const auto image = random_values<float>(w * h, 10, -1.0f, 1.0f);
  CUdeviceptr d_image = t.upload(image), d_rows = t.zeros<float>(w * h), d_out = t.zeros<float>(w * h);
  int width = w, height = h, pitch = w;
  CU_ASSERT(t.launch("convolution_rows", {w / (8 * 16), h / 4}, {16, 4}, {&d_rows, &d_image, &width, &height, &pitch}));
  CU_ASSERT(
      t.launch("convolution_columns", {w / 16, h / (8 * 8)}, {16, 8}, {&d_out, &d_rows, &width, &height, &pitch}));
  const auto out = t.download<float>(d_out, w * h);
  // The reference: zero outside the image, the filter reversed, rows then columns.
  std::vector<double> rows(w * h), expected(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = -radius; k <= radius; ++k)
        if (x + k >= 0 && x + k < w) rows[y * w + x] += double(filter[radius - k]) * image[y * w + x + k];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = -radius; k <= radius; ++k)
        if (y + k >= 0 && y + k < h) expected[y * w + x] += double(filter[radius - k]) * rows[(y + k) * w + x];
  for (int i = 0; i < w * h; ++i) ASSERT_NEAR(out[i], expected[i], 1e-4) << "pixel " << i;
}

void fast_walsh_transform(Conformance& t) {
  for (int log2n : {10, 9}) {
    const int n = 1 << log2n, batches = 5;
    const auto in = random_values<float>(n * batches, 11, -1.0f, 1.0f);
    CUdeviceptr d_in = t.upload(in), d_out = t.zeros<float>(n * batches);
    int log2 = log2n;
    CU_ASSERT(t.launch("fwt_batch", {batches}, {unsigned(n / 4)}, {&d_out, &d_in, &log2}, n * sizeof(float)));
    const auto out = t.download<float>(d_out, n * batches);
    // H[k][i] = (-1)^popcount(k & i).
    for (int b = 0; b < batches; ++b)
      for (int k = 0; k < n; k += 37) {
        double expected = 0;
        for (int i = 0; i < n; ++i) expected += (__builtin_popcount(k & i) & 1 ? -1.0 : 1.0) * in[b * n + i];
        ASSERT_NEAR(out[b * n + k], expected, 1e-3) << "log2n " << log2n << " batch " << b << " k " << k;
      }
  }
}

// coalesced_threads() inside a divergent branch is the set of lanes that took
// it: a lane that did not would be counted without an element.
void warp_aggregated_atomics(Conformance& t) {
  const int n = 1 << 16, block = 256;
  int count = n;
  const auto values = random_values<int>(n, 12, -5, 4);
  CUdeviceptr d_src = t.upload(values), d_dst = t.zeros<int>(n), d_found = t.zeros<int>(1);
  CU_ASSERT(t.launch("filter_positive", {24}, {block}, {&d_dst, &d_found, &d_src, &count}));
  std::vector<int> positive;
  std::copy_if(values.begin(), values.end(), std::back_inserter(positive), [](int v) { return v > 0; });
  const int found = t.download<int>(d_found, 1)[0];
  ASSERT_EQ(found, int(positive.size()));
  auto packed = t.download<int>(d_dst, n);
  packed.resize(found);
  std::sort(packed.begin(), packed.end());
  std::sort(positive.begin(), positive.end());
  EXPECT_EQ(packed, positive);

  const auto labels = random_values<int>(n, 13, 0, 6);
  CUdeviceptr d_labels = t.upload(labels), d_counts = t.zeros<int>(7);
  CU_ASSERT(t.launch("count_by_label", {n / block}, {block}, {&d_counts, &d_labels, &count}));
  std::vector<int> expected_counts(7);
  for (int label : labels) ++expected_counts[label];
  EXPECT_EQ(t.download<int>(d_counts, 7), expected_counts);

  // The warp-synchronous increment: one atomic per warp, each lane its own slot.
  const int blocks = 8;
  CUdeviceptr d_counter = t.zeros<int>(1), d_slots = t.zeros<int>(blocks * block);
  CU_ASSERT(t.launch("aggregated_increment", {blocks}, {block}, {&d_counter, &d_slots}));
  EXPECT_EQ(t.download<int>(d_counter, 1)[0], blocks * block);
  auto slots = t.download<int>(d_slots, blocks * block);
  std::sort(slots.begin(), slots.end());
  for (int i = 0; i < blocks * block; ++i) ASSERT_EQ(slots[i], i);
}

// __activemask() gives the lanes that reach it together: one side of a
// branch, the whole warp once the sides join, the lanes still in a loop, the
// lanes that have not returned. 48 threads: the second warp has 16 lanes.
void divergent_active_masks(Conformance& t) {
  const unsigned block = 48, blocks = 3;
  CUdeviceptr d_masks = t.zeros<unsigned>(4 * block * blocks);
  CU_ASSERT(t.launch("divergent_masks", {blocks}, {block}, {&d_masks}));
  const auto masks = t.download<unsigned>(d_masks, 4 * block * blocks);
  for (unsigned i = 0; i < block * blocks; ++i) {
    const unsigned thread = i % block, lane = thread % 32, lanes = std::min(32u, block - thread / 32 * 32);
    const unsigned warp = lanes == 32 ? ~0u : (1u << lanes) - 1;
    auto where = [&](auto lane_in) {
      unsigned mask = 0;
      for (unsigned l = 0; l < 32; ++l)
        if (lane_in(l)) mask |= 1u << l;
      return mask & warp;
    };
    const unsigned branch = lane % 2        ? where([](unsigned l) { return l % 2 == 1; })
                            : lane % 4 == 0 ? ~where([](unsigned l) { return l % 4 == 0; })
                                            : 0;
    ASSERT_EQ(masks[4 * i], branch) << "thread " << i;
    ASSERT_EQ(masks[4 * i + 1], warp) << "thread " << i;
    ASSERT_EQ(masks[4 * i + 2], where([&](unsigned l) { return l % 3 >= lane % 3; })) << "thread " << i;
    ASSERT_EQ(masks[4 * i + 3], lane < 20 ? where([](unsigned l) { return l < 20; }) : 0) << "thread " << i;
  }

  // In a loop: the whole warp at the top of every round, the branch's lanes in it.
  int rounds = 6;
  CUdeviceptr d_rounds = t.zeros<unsigned>(2 * rounds * block);
  CU_ASSERT(t.launch("loop_masks", {1}, {block}, {&d_rounds, &rounds}));
  const auto round_masks = t.download<unsigned>(d_rounds, 2 * rounds * block);
  for (unsigned thread = 0; thread < block; ++thread) {
    const unsigned lane = thread % 32, lanes = std::min(32u, block - thread / 32 * 32);
    const unsigned warp = lanes == 32 ? ~0u : (1u << lanes) - 1;
    for (int round = 0; round < rounds; ++round) {
      unsigned in_branch = 0;
      for (unsigned l = 0; l < 32; ++l)
        if ((l + round) % 4 == 0) in_branch |= 1u << l;
      const unsigned* got = &round_masks[2 * rounds * thread + 2 * round];
      ASSERT_EQ(got[0], warp) << "thread " << thread << " round " << round;
      ASSERT_EQ(got[1], (lane + round) % 4 == 0 ? ~(in_branch & warp) : 0u)
          << "thread " << thread << " round " << round;
    }
  }

  // Lanes that spin in __nanosleep are not in the set of a lane that asks
  // meanwhile; those that leave the spin together may come out in groups.
  const unsigned threads = 64;
  CUdeviceptr d_sleepers = t.zeros<unsigned>(threads), d_answered = t.zeros<int>(threads / 32);
  CU_ASSERT(t.launch("sleeping_lanes", {1}, {threads}, {&d_sleepers, &d_answered}));
  const auto sleepers = t.download<unsigned>(d_sleepers, threads);
  for (unsigned i = 0; i < threads; ++i) {
    const unsigned lane = i % 32;
    if (lane == 0) ASSERT_EQ(sleepers[i], 1u) << "thread " << i;
    else ASSERT_EQ(sleepers[i] & (1u << lane | 1u), 1u << lane) << "thread " << i;
  }
}

// Half precision by its definition: every finite half as a double, and the
// nearest one (ties to the even bit pattern) of a double.
struct Halves {
  std::vector<std::pair<double, uint16_t>> positive;  // ascending
  Halves() {
    for (uint16_t bits = 0; bits < 0x7c00; ++bits) positive.emplace_back(value(bits), bits);
  }
  static double value(uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1f, fraction = bits & 0x3ff;
    const double magnitude = exponent == 0 ? std::ldexp(fraction, -24) : std::ldexp(1024 + fraction, exponent - 25);
    return bits & 0x8000 ? -magnitude : magnitude;
  }
  uint16_t nearest(double v) const {
    const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    const double a = std::fabs(v);
    if (a >= 65520.0) return sign | 0x7c00;  // halfway above the largest finite half, and beyond
    auto above = std::lower_bound(positive.begin(), positive.end(), std::pair{a, uint16_t(0)});
    if (above->first == a) return sign | above->second;
    auto below = above - 1;
    const double down = a - below->first, up = above->first - a;
    const uint16_t bits = down < up             ? below->second
                          : up < down           ? above->second
                          : (below->second & 1) ? above->second
                                                : below->second;
    return sign | bits;
  }
};

void half_precision_axpy(Conformance& t) {
  static const Halves halves;
  const int n = 4097;
  std::mt19937 random(14);
  std::uniform_real_distribution<double> uniform(-4.0, 4.0);
  std::vector<uint16_t> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = halves.nearest(uniform(random));
    y[i] = halves.nearest(uniform(random));
  }
  const uint16_t a = halves.nearest(-1.37);
  CUdeviceptr d_x = t.upload(x), d_y = t.upload(y);
  int count = n;
  uint16_t a_arg = a;
  CU_ASSERT(t.launch("haxpy", {4}, {128}, {&count, &a_arg, &d_x, &d_y}));
  const auto got = t.download<uint16_t>(d_y, n);
  for (int i = 0; i < n; ++i) {
    // One rounding of the exact a * x + y (exact in double: 11-bit operands).
    const uint16_t expected = halves.nearest(Halves::value(a) * Halves::value(x[i]) + Halves::value(y[i]));
    ASSERT_EQ(got[i], expected) << "element " << i;
  }

  // The dot product: each product rounded to half, the sum in float.
  CUdeviceptr d_result = t.zeros<float>(1);
  int pairs = n / 2;
  CU_ASSERT(t.launch("hdot", {2}, {128}, {&pairs, &d_x, &d_y, &d_result}));
  double expected = 0;
  for (int i = 0; i < 2 * pairs; ++i)
    expected += Halves::value(halves.nearest(Halves::value(x[i]) * Halves::value(got[i])));
  EXPECT_NEAR(t.download<float>(d_result, 1)[0], expected, 1e-2);
}

// A grid-wide barrier under a cooperative launch: at most the blocks the
// device holds at once, each on a CPU thread of its own whatever the pool's size.
void grid_synchronised_reduction(Conformance& t) {
  const unsigned n = 1 << 18, blocks = 24, threads = 256;
  const auto in = random_values<float>(n, 15, -1.0f, 1.0f);
  CUdeviceptr d_in = t.upload(in), d_partial = t.zeros<float>(blocks), d_out = t.zeros<float>(1);
  unsigned count = n;
  void* args[] = {&d_in, &d_partial, &d_out, &count};
  CU_ASSERT(cuLaunchCooperativeKernel(t.kernel("reduce_grid"), blocks, 1, 1, threads, 1, 1, 0, nullptr, args));
  CU_ASSERT(cuCtxSynchronize());
  double expected = 0;
  for (float v : in) expected += v;
  EXPECT_NEAR(t.download<float>(d_out, 1)[0], expected, 1e-2);
  // More blocks than the device holds at once: refused, as by the driver.
  int per_multiprocessor = 0, multiprocessors = 0;
  CU_ASSERT(cuOccupancyMaxActiveBlocksPerMultiprocessor(&per_multiprocessor, t.kernel("reduce_grid"), threads, 0));
  CU_ASSERT(cuDeviceGetAttribute(&multiprocessors, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 0));
  EXPECT_EQ(cuLaunchCooperativeKernel(t.kernel("reduce_grid"), unsigned(per_multiprocessor * multiprocessors + 1), 1, 1,
                                      threads, 1, 1, 0, nullptr, args),
            CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE);
}

struct Case {
  const char* name;
  void (*run)(Conformance&);
};
const Case kCases[] = {
    {"reduction", reduction},
    {"shuffle_scan", shuffle_scan},
    {"padded_transpose", padded_transpose},
    {"tiled_multiply", tiled_multiply},
    {"histogram", histogram},
    {"bitonic_sort", bitonic_sort},
    {"separable_convolution", separable_convolution},
    {"fast_walsh_transform", fast_walsh_transform},
    {"warp_aggregated_atomics", warp_aggregated_atomics},
    {"divergent_active_masks", divergent_active_masks},
    {"half_precision_axpy", half_precision_axpy},
    {"grid_synchronised_reduction", grid_synchronised_reduction},
};

TEST_P(Conformance, MatchesTheCpuReference) {
  const std::string name = std::get<0>(GetParam());
  for (const Case& c : kCases)
    if (name == c.name) return c.run(*this);
  FAIL() << "no case " << name;
}

std::vector<const char*> case_names() {
  std::vector<const char*> names;
  for (const Case& c : kCases) names.push_back(c.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Samples, Conformance,
                         testing::Combine(testing::ValuesIn(case_names()), testing::Values(1u, 6u)),
                         [](const testing::TestParamInfo<Conformance::ParamType>& info) {
                           return std::string(std::get<0>(info.param)) + "_threads_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace softgpu_test
