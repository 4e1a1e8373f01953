// The exact baseline on the software GPU: it agrees with a CPU brute force,
// no other solution scores lower, and its failures and releases are clean.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "common/shared_handle.h"
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu_safe/gpu_test_support.h"
#include "host/baseline/baseline.h"
#include "softgpu/control.h"

namespace vorn::host {
namespace {

using vector_search::Challenge;
using vector_search::Solution;

// Vectors of one instance, copied to the CPU.
struct HostInstance {
  std::uint32_t dims = 0;
  std::vector<float> database;
  std::vector<float> queries;
  std::size_t num_queries() const { return queries.size() / dims; }
  std::size_t database_size() const { return database.size() / dims; }
};

// The distance as the evaluation kernel sums it (product, then sum, in component order).
float squared_distance(const float* a, const float* b, std::uint32_t dims) {
  float sum = 0.0f;
  for (std::uint32_t d = 0; d < dims; ++d) {
    const float diff = a[d] - b[d];
    const float square = diff * diff;
    sum += square;
  }
  return sum;
}

// The CPU brute force: nearest database vector, the lowest position among equals.
std::vector<std::uint64_t> cpu_nearest(const HostInstance& instance) {
  std::vector<std::uint64_t> nearest(instance.num_queries());
  for (std::size_t q = 0; q < instance.num_queries(); ++q) {
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < instance.database_size(); ++j) {
      const float distance =
          squared_distance(&instance.queries[q * instance.dims], &instance.database[j * instance.dims], instance.dims);
      if (distance < best) {
        best = distance;
        nearest[q] = j;
      }
    }
  }
  return nearest;
}

class Baseline : public gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    auto made_stream = ctx->new_stream();
    ASSERT_TRUE(made_stream.ok()) << made_stream.error().to_string();
    stream = std::move(made_stream).value();
    module = load(gpu::testing::host_kernels_path());
    ASSERT_TRUE(module);
  }
  void TearDown() override {
    stream.reset();
    module.reset();
    GpuTest::TearDown();
  }

  // Empty vectors get a buffer of one element: the driver refuses empty allocations.
  Challenge upload(const HostInstance& instance) {
    const auto at_least_one = [](const std::vector<float>& values) {
      return values.empty() ? std::vector<float>(1) : values;
    };
    auto database = stream->memcpy_stod(at_least_one(instance.database));
    auto queries = stream->memcpy_stod(at_least_one(instance.queries));
    EXPECT_TRUE(database.ok() && queries.ok());
    return Challenge{std::move(database).value(),
                     std::move(queries).value(),
                     vector_search::Seed{},
                     std::uint32_t(instance.num_queries()),
                     instance.dims,
                     std::uint32_t(instance.database_size())};
  }

  HostInstance download(const Challenge& challenge) {
    auto database = stream->memcpy_dtov(challenge.database_vectors);
    auto queries = stream->memcpy_dtov(challenge.query_vectors);
    EXPECT_TRUE(database.ok() && queries.ok());
    return HostInstance{challenge.vector_dims, std::move(database).value(), std::move(queries).value()};
  }

  static HostInstance random_instance(std::uint32_t num_queries, std::uint32_t dims, std::uint32_t database_size,
                                      unsigned seed) {
    std::mt19937 draw(seed);
    std::uniform_real_distribution<float> component(-1.0f, 1.0f);
    HostInstance instance{dims, std::vector<float>(std::size_t(dims) * database_size),
                          std::vector<float>(std::size_t(dims) * num_queries)};
    for (float& x : instance.database) x = component(draw);
    for (float& x : instance.queries) x = component(draw);
    return instance;
  }

  std::vector<std::uint64_t> baseline_of(const Challenge& challenge) {
    auto solution = compute_exact_baseline(challenge, module, stream);
    EXPECT_TRUE(solution.ok()) << solution.error().message();
    return solution.ok() ? std::move(solution).value().indexes : std::vector<std::uint64_t>{};
  }

  float score(const Challenge& challenge, std::vector<std::uint64_t> indexes) {
    auto average = vector_search::evaluate_average_distance(challenge, Solution{std::move(indexes)}, module, stream);
    EXPECT_TRUE(average.ok()) << average.error().message();
    return average.ok() ? average.value() : std::numeric_limits<float>::quiet_NaN();
  }

  Shared<gpu::CudaStream> stream;
  Shared<gpu::CudaModule> module;
};

// Shapes around the kernel's tiles and the host's block split: single items,
// partial query tiles, several blocks of queries and of database vectors,
// and short vectors.
TEST_F(Baseline, MatchesCpuBruteForceOnRandomInstances) {
  struct Shape {
    std::uint32_t num_queries, dims, database_size;
  };
  for (const Shape& shape : {Shape{1, 250, 1}, Shape{1, 250, 700}, Shape{33, 250, 70}, Shape{300, 250, 1100},
                             Shape{129, 3, 2000}, Shape{40, 256, 513}}) {
    SCOPED_TRACE(std::to_string(shape.num_queries) + " queries, " + std::to_string(shape.dims) + " dims, " +
                 std::to_string(shape.database_size) + " vectors");
    const HostInstance instance = random_instance(shape.num_queries, shape.dims, shape.database_size, shape.dims);
    const Challenge challenge = upload(instance);
    EXPECT_EQ(baseline_of(challenge), cpu_nearest(instance));
  }
}

// The scan scores a prefix of the components first and finishes only the
// vectors that can still be the nearest: vectors that differ from the
// queries' centre only before a split, only after it, or everywhere, by
// distances of every size, with splits before, at and after the prefix's end,
// and a short odd length.
TEST_F(Baseline, DistancesInOnePartOfTheComponentsGiveTheExactAnswer) {
  for (const std::uint32_t dims : {250u, 7u}) {
    SCOPED_TRACE(std::to_string(dims) + " dims");
    std::mt19937 draw(dims);
    std::uniform_real_distribution<float> component(-1.0f, 1.0f), size(0.0f, 2.0f);
    std::vector<float> centre(dims);
    for (float& x : centre) x = component(draw);
    const std::uint32_t splits[] = {dims / 4, dims / 3, dims / 2};
    HostInstance instance{dims, {}, {}};
    for (std::uint32_t j = 0; j < 900; ++j) {
      const std::uint32_t split = splits[j / 3 % 3], from = j % 3 == 1 ? split : 0, to = j % 3 == 0 ? split : dims;
      const float scale = size(draw);
      for (std::uint32_t d = 0; d < dims; ++d)
        instance.database.push_back(centre[d] + (d >= from && d < to ? scale * component(draw) : 0.0f));
    }
    for (std::uint32_t q = 0; q < 40; ++q)
      for (std::uint32_t d = 0; d < dims; ++d) instance.queries.push_back(centre[d] + 0.05f * component(draw));
    EXPECT_EQ(baseline_of(upload(instance)), cpu_nearest(instance));
  }
}

TEST_F(Baseline, MatchesCpuBruteForceOnAGeneratedInstance) {
  vector_search::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(7 * i + 1);
  auto generated = vector_search::generate_instance(seed, vector_search::Track{20}, module, stream);
  ASSERT_TRUE(generated.ok()) << generated.error().message();
  const Challenge& challenge = generated.value();
  EXPECT_EQ(baseline_of(challenge), cpu_nearest(download(challenge)));
}

// Database vectors a few units in the last place apart in every component,
// and exact copies: distances that differ in their last bits or not at all,
// where only the exact sums can tell the nearest.
HostInstance near_tie_instance() {
  constexpr std::uint32_t kDims = 250, kDatabase = 700, kQueries = 50;
  std::mt19937 draw(17);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f), noise(-1.0f, 1.0f);
  std::vector<float> base(kDims);
  for (float& x : base) x = component(draw);
  HostInstance instance{kDims, {}, {}};
  for (std::uint32_t j = 0; j < kDatabase; ++j) {
    std::vector<float> row = base;
    if (j % 3 != 2) {  // every third vector repeats the one before it
      for (float& moved : row)
        for (std::uint32_t step = draw() % 4; step > 0; --step)
          moved = std::nextafter(moved, draw() % 2 ? 2.0f : -2.0f);
    } else {
      row.assign(instance.database.end() - kDims, instance.database.end());
    }
    instance.database.insert(instance.database.end(), row.begin(), row.end());
  }
  // Queries at distances (noise scale) where one unit in the last place of a
  // component moves the sum by about one unit in its own last place.
  const float scales[] = {1e-2f, 2e-2f, 5e-2f, 1e-1f};
  for (std::uint32_t q = 0; q < kQueries; ++q)
    for (std::uint32_t d = 0; d < kDims; ++d)
      instance.queries.push_back(q % 5 == 4 ? component(draw) : base[d] + scales[q % 4] * noise(draw));
  return instance;
}

TEST_F(Baseline, NearTiesAreDecidedByTheExactSums) {
  const HostInstance instance = near_tie_instance();
  const Challenge challenge = upload(instance);
  EXPECT_EQ(baseline_of(challenge), cpu_nearest(instance));
}

// The module built for this CPU (AVX-512 or AVX2 vectors, fused
// multiply-adds in the scores) answers as the ones built for the plain
// x86-64 and for AVX2 do.
TEST_F(Baseline, ModulesBuiltForOtherCpusAgree) {
  Shared<gpu::CudaModule> plain = load(VORN_SINGLE_VERSION_MODULE);
  Shared<gpu::CudaModule> avx2 = load(VORN_AVX2_VERSION_MODULE);
  ASSERT_TRUE(plain && avx2);
  for (const HostInstance& instance : {near_tie_instance(), random_instance(300, 250, 1100, 23)}) {
    const Challenge challenge = upload(instance);
    auto in_plain = compute_exact_baseline(challenge, plain, stream);
    ASSERT_TRUE(in_plain.ok()) << in_plain.error().message();
    EXPECT_EQ(baseline_of(challenge), in_plain.value().indexes);
    auto in_avx2 = compute_exact_baseline(challenge, avx2, stream);
    ASSERT_TRUE(in_avx2.ok()) << in_avx2.error().message();
    EXPECT_EQ(in_avx2.value().indexes, in_plain.value().indexes);
  }
}

#if defined(VORN_GPU_FORM_MODULE)
// The GPU form (blocks of 256 threads, shared tiles, warp arg-min), run by
// the software GPU, answers as the CPU form does.
TEST_F(Baseline, TheGpuFormAnswersAsTheCpuForm) {
  Shared<gpu::CudaModule> gpu_form = load(VORN_GPU_FORM_MODULE);
  ASSERT_TRUE(gpu_form);
  for (const HostInstance& instance :
       {near_tie_instance(), random_instance(300, 250, 1100, 23), random_instance(37, 3, 700, 31)}) {
    const Challenge challenge = upload(instance);
    auto in_gpu_form = compute_exact_baseline(challenge, gpu_form, stream);
    ASSERT_TRUE(in_gpu_form.ok()) << in_gpu_form.error().message();
    EXPECT_EQ(in_gpu_form.value().indexes, baseline_of(challenge));
  }
}
#endif

// Vectors far from the origin: ‖x‖² dwarfs the distances, so the scores'
// error bound keeps most vectors and the exact sums decide; tiny vectors:
// terms below the normal range, where only the bound's absolute part holds.
TEST_F(Baseline, ScoresFarFromOrTinyNearTheOriginStillGiveTheExactAnswer) {
  for (const float offset : {300.0f, 0.0f}) {
    for (const float scale : {1.0f, 1e-21f}) {
      SCOPED_TRACE(std::to_string(offset) + " + " + std::to_string(scale) + " x");
      HostInstance instance = random_instance(40, 250, 600, 29);
      for (float& x : instance.database) x = offset + scale * x;
      for (float& x : instance.queries) x = offset + scale * x;
      EXPECT_EQ(baseline_of(upload(instance)), cpu_nearest(instance));
    }
  }
}

TEST_F(Baseline, EqualCandidatesGoToTheLowestPosition) {
  // Database: vectors 0 and 2 are far, 1, 3 and 4 are copies of the query.
  HostInstance instance{2, {9, 9, 1, 2, 9, 9, 1, 2, 1, 2}, {1, 2}};
  const Challenge challenge = upload(instance);
  EXPECT_EQ(baseline_of(challenge), std::vector<std::uint64_t>{1});
}

// The floor: whatever else is tried, the evaluated average is never below the baseline's.
TEST_F(Baseline, NoOtherSolutionScoresLower) {
  const HostInstance instance = random_instance(64, 250, 900, 11);
  const Challenge challenge = upload(instance);
  const std::vector<std::uint64_t> baseline = baseline_of(challenge);
  ASSERT_EQ(baseline.size(), 64u);
  const float floor = score(challenge, baseline);

  std::vector<std::vector<std::uint64_t>> others;
  // Nearest by a double-precision distance (may part from the baseline on near ties).
  std::vector<std::uint64_t> in_double(64);
  for (std::size_t q = 0; q < 64; ++q) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < 900; ++j) {
      double sum = 0;
      for (std::size_t d = 0; d < 250; ++d) {
        const double diff = double(instance.queries[q * 250 + d]) - double(instance.database[j * 250 + d]);
        sum += diff * diff;
      }
      if (sum < best) best = sum, in_double[q] = j;
    }
  }
  others.push_back(in_double);
  std::mt19937_64 draw(5);
  std::vector<std::uint64_t> random(64);
  for (auto& index : random) index = draw() % 900;
  others.push_back(random);
  others.push_back(std::vector<std::uint64_t>(64, 0));
  // The baseline with one answer moved to each neighbouring position.
  for (std::size_t q : {0u, 31u, 32u, 63u}) {
    for (std::uint64_t moved : {(baseline[q] + 1) % 900, (baseline[q] + 899) % 900}) {
      std::vector<std::uint64_t> changed = baseline;
      changed[q] = moved;
      others.push_back(changed);
    }
  }
  for (std::size_t i = 0; i < others.size(); ++i) EXPECT_LE(floor, score(challenge, others[i])) << "solution " << i;
}

TEST_F(Baseline, RunsOnAMeteredStream) {
  const HostInstance instance = random_instance(10, 250, 100, 3);
  const Challenge challenge = upload(instance);
  auto solution = compute_exact_baseline(challenge, module, ctx->fuel_check_stream());
  ASSERT_TRUE(solution.ok()) << solution.error().message();
  EXPECT_EQ(solution.value().indexes, cpu_nearest(instance));
}

TEST_F(Baseline, NoQueriesGiveAnEmptySolutionWithoutGpuWork) {
  HostInstance instance{250, std::vector<float>(250), {}};
  const Challenge challenge = upload(instance);
  softgpu::control::clear_trace();
  softgpu::control::set_tracing(true);
  auto solution = compute_exact_baseline(challenge, module, stream);
  softgpu::control::set_tracing(false);
  ASSERT_TRUE(solution.ok()) << solution.error().message();
  EXPECT_TRUE(solution.value().indexes.empty());
  EXPECT_TRUE(softgpu::control::trace().empty());
  softgpu::control::clear_trace();
}

TEST_F(Baseline, RefusesWhatItCannotSearch) {
  struct Case {
    HostInstance instance;
    const char* message;
  };
  const Case cases[] = {
      {HostInstance{4, {}, std::vector<float>(4)}, "The exact baseline needs a non-empty database"},
      {random_instance(2, 257, 3, 1),
       "The exact baseline supports at most 256 components per vector, the instance has 257"},
  };
  for (const Case& c : cases) {
    const Challenge challenge = upload(c.instance);
    auto solution = compute_exact_baseline(challenge, module, stream);
    ASSERT_FALSE(solution.ok());
    EXPECT_EQ(solution.error().message(), c.message);
  }
  // Sizes that claim more vectors than the buffers hold.
  for (const auto& [queries, database] : {std::pair{3u, 2u}, std::pair{2u, 3u}}) {
    Challenge claiming = upload(random_instance(2, 8, 2, 4));
    claiming.num_queries = queries;
    claiming.database_size = database;
    auto solution = compute_exact_baseline(claiming, module, stream);
    ASSERT_FALSE(solution.ok());
    EXPECT_EQ(solution.error().message(), "The instance's vector buffers are shorter than its sizes");
  }
}

TEST_F(Baseline, MissingKernelIsTheDriversNotFoundError) {
  const Challenge challenge = upload(random_instance(2, 250, 3, 1));
  Shared<gpu::CudaModule> without = load(VORN_MODULE_WITHOUT_SEARCH);
  ASSERT_TRUE(without);
  auto solution = compute_exact_baseline(challenge, without, stream);
  ASSERT_FALSE(solution.ok());
  EXPECT_EQ(solution.error().message(), gpu::DriverError(CUDA_ERROR_NOT_FOUND).to_string());
}

TEST_F(Baseline, ReleasesItsBuffersAndReferencesOnEveryPath) {
  const Challenge good = upload(random_instance(5, 250, 50, 2));
  const Challenge too_long = upload(random_instance(2, 300, 3, 2));
  ASSERT_TRUE(ctx->synchronize().ok());
  const long long allocations = softgpu::control::live_objects("allocations");
  const auto module_refs = module.strong_count(), stream_refs = stream.strong_count();
  for (const Challenge* challenge : {&good, &too_long}) {
    auto solution = compute_exact_baseline(*challenge, module, stream);
    EXPECT_EQ(solution.ok(), challenge == &good);
    EXPECT_EQ(module.strong_count(), module_refs);
    EXPECT_EQ(stream.strong_count(), stream_refs);
    ASSERT_TRUE(ctx->synchronize().ok());
    EXPECT_EQ(softgpu::control::live_objects("allocations"), allocations);
  }
}

}  // namespace
}  // namespace vorn::host
