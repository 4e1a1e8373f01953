#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "challenges/vector_search/instance_shape.h"
#include "gpu/driver/safe/launch/launch_args.h"
#include "gpu/driver/sys/driver_wrappers.h"
#include "gpu_fixture.h"
#include "host/sha256.h"

namespace vorn::vector_search {
namespace {

using testing::GpuFixture;

Seed seed_of(std::uint8_t first) {
  Seed seed{};
  for (int i = 0; i < 32; ++i) seed[i] = std::uint8_t(first + 37 * i);
  return seed;
}

struct ClusterTables {
  std::vector<float> centers, scales, weights;
};

class Generate : public GpuFixture {
 protected:
  Challenge generated(const Seed& seed, std::uint32_t num_queries) {
    auto challenge = generate_instance(seed, Track{num_queries}, module, stream);
    EXPECT_TRUE(challenge.ok()) << challenge.error().message();
    return std::move(challenge).value();
  }
  std::vector<float> read(const gpu::CudaSlice<float>& buffer) {
    auto host = stream->memcpy_dtov(buffer);
    EXPECT_TRUE(host.ok());
    return std::move(host).value();
  }

  // "generate_clusters" alone, with the parameters generate_instance passes.
  ClusterTables run_generate_clusters(const Seed& seed, const InstanceShape& shape) {
    ClusterTables tables;
    auto kernel = module->load_function("generate_clusters");
    EXPECT_TRUE(kernel.ok());
    auto seed_buffer = stream->memcpy_stod(std::span<const std::uint8_t>(seed.data(), seed.size()));
    auto centers = stream->alloc_zeros<float>(shape.cluster_table_len());
    auto weights = stream->alloc_zeros<float>(shape.num_clusters);
    auto scales = stream->alloc_zeros<float>(shape.cluster_table_len());
    if (!kernel.ok() || !seed_buffer.ok() || !centers.ok() || !weights.ok() || !scales.ok()) {
      ADD_FAILURE() << "cannot set up generate_clusters";
      return tables;
    }
    const float spread = kCenterSpread, base = kBaseScale, jitter = kScaleJitter;
    gpu::LaunchArgs launch = stream->launch_builder(*kernel);
    launch.arg(*seed_buffer).arg(spread).arg(shape.vector_dims).arg(base).arg(jitter).arg(shape.num_clusters);
    launch.arg_mut(*centers).arg_mut(*scales).arg_mut(*weights);
    EXPECT_TRUE(launch.launch({{shape.cluster_grid(), 1, 1}, {1024, 1, 1}, 0}).ok());
    tables.centers = read(*centers);
    tables.scales = read(*scales);
    tables.weights = read(*weights);
    return tables;
  }
};

TEST_F(Generate, SizesAndSeedOfTheInstance) {
  const Seed seed = seed_of(3);
  for (std::uint32_t num_queries : {1u, 3u, 4u, 10u, 100u, 1000u}) {
    SCOPED_TRACE(num_queries);
    Challenge challenge = generated(seed, num_queries);
    EXPECT_EQ(challenge.seed, seed);
    EXPECT_EQ(challenge.num_queries, num_queries);
    EXPECT_EQ(challenge.vector_dims, 250u);
    EXPECT_EQ(challenge.database_size, 100 * num_queries);
    EXPECT_EQ(challenge.database_vectors.len(), 25000ull * num_queries);
    EXPECT_EQ(challenge.query_vectors.len(), 250ull * num_queries);
    EXPECT_TRUE(challenge.database_vectors.stream().same_as(stream));
  }
  expect_nothing_leaked();
}

TEST_F(Generate, CallsInOrderAndEveryTemporaryReleased) {
  start_trace();
  Challenge challenge = generated(seed_of(1), 10);
  const auto calls = stop_trace();
  EXPECT_EQ(count_of(calls, "cuModuleGetFunction"), 2);
  EXPECT_EQ(count_of(calls, "cuLaunchKernel"), 2);
  EXPECT_EQ(count_of(calls, "cuStreamSynchronize"), 2);
  EXPECT_EQ(count_of(calls, "cuMemcpyHtoDAsync_v2"), 2);  // the seed and the cumulative table
  EXPECT_EQ(count_of(calls, "cuMemcpyDtoHAsync_v2"), 1);  // the weights
  EXPECT_EQ(count_of(calls, "cuMemsetD8Async"), 5);
  EXPECT_EQ(count_of(calls, "cuMemFreeAsync"), 5);  // all but the two vector buffers
  // Both lookups precede the first allocation.
  const auto first_alloc = std::find(calls.begin(), calls.end(), "cuMemAllocAsync");
  EXPECT_EQ(std::count(calls.begin(), first_alloc, "cuModuleGetFunction"), 2);
  ASSERT_TRUE(context->synchronize().ok());
  EXPECT_EQ(softgpu::control::live_objects("allocations"), allocations_before + 2);
  { Challenge dropped = std::move(challenge); }
  expect_nothing_leaked();
}

TEST_F(Generate, MissingKernelsFailBeforeAnyAllocation) {
  struct Case {
    const char* module_path;
    long lookups;
  };
  for (Case c : {Case{VORN_VECTORS_ONLY_MODULE, 1}, {VORN_CLUSTERS_ONLY_MODULE, 2}}) {
    SCOPED_TRACE(c.module_path);
    Shared<gpu::CudaModule> partial = load(c.module_path);
    const auto module_refs = partial.strong_count();
    start_trace();
    auto result = generate_instance(seed_of(1), Track{10}, partial, stream);
    const auto calls = stop_trace();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), gpu::DriverError(CUDA_ERROR_NOT_FOUND).to_string());
    EXPECT_EQ(count_of(calls, "cuModuleGetFunction"), c.lookups);
    EXPECT_EQ(count_of(calls, "cuMemAllocAsync") + count_of(calls, "cuMemAlloc_v2"), 0);
    // The first kernel's handle and the passed reference are gone again.
    EXPECT_EQ(partial.strong_count(), module_refs);
  }
}

TEST_F(Generate, TracksAboveTheLargestSizeAreRefusedUntouched) {
  start_trace();
  auto result = generate_instance(seed_of(1), Track{kMaxNumQueries + 1}, module, stream);
  const auto calls = stop_trace();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Track num_queries 171799 is above the largest supported 171798");
  EXPECT_TRUE(calls.empty());
}

TEST_F(Generate, NoQueries) {
  start_trace();
  auto result = generate_instance(seed_of(1), Track{0}, module, stream);
  const auto calls = stop_trace();
  // One cluster: "generate_clusters" runs as usual; the zero-length vector
  // buffers are the GPU layer's to grant or refuse.
  if (result.ok()) {
    EXPECT_EQ(count_of(calls, "cuLaunchKernel"), 2);
    EXPECT_EQ(result->database_vectors.len(), 0u);
    EXPECT_EQ(result->query_vectors.len(), 0u);
    EXPECT_EQ(result->database_size, 0u);
  } else {
    EXPECT_EQ(count_of(calls, "cuLaunchKernel"), 1);
    EXPECT_EQ(result.error().message(), gpu::DriverError(CUDA_ERROR_INVALID_VALUE).to_string());
  }
  result = fail(Error("dropped"));
  expect_nothing_leaked();
}

TEST_F(Generate, EveryFailingDriverCallIsReturnedAndNothingLeaks) {
  // The calls of the operation alone: the release of the instance it returns is not its business.
  start_trace();
  auto first = generate_instance(seed_of(9), Track{4}, module, stream);
  const auto calls = stop_trace();
  ASSERT_TRUE(first.ok());
  first = fail(Error("dropped"));
  expect_nothing_leaked();
  fail_each_call_in_turn(calls, CUDA_ERROR_OUT_OF_MEMORY,
                         [&] { return generate_instance(seed_of(9), Track{4}, module, stream); });
}

TEST_F(Generate, OutOfFuelOnAMeteredStream) {
  Shared<gpu::CudaModule> metered_module = load(VORN_EXHAUSTED_MODULE);
  Shared<gpu::CudaStream> metered = context->fuel_check_stream();
  for (bool evaluate : {false, true}) {
    Outcome<float> outcome = fail(Error("not run"));
    if (evaluate) {
      Challenge challenge = generated(seed_of(2), 3);
      outcome = evaluate_average_distance(challenge, Solution{{0, 1, 2}}, metered_module, metered);
    } else {
      auto result = generate_instance(seed_of(2), Track{3}, metered_module, metered);
      if (result.ok()) outcome = 0.0f;
      else outcome = fail(std::move(result).error());
    }
    ASSERT_FALSE(outcome.ok()) << evaluate;
    EXPECT_EQ(outcome.error().message(), "DriverError(VORN_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  }
  expect_nothing_leaked();
}

TEST_F(Generate, SameSeedSameBytesAcrossRunsAndThreadCounts) {
  const std::vector<float> database = read(generated(seed_of(5), 10).database_vectors);
  const std::vector<float> queries = read(generated(seed_of(5), 10).query_vectors);
  softgpu::control::set_threads(1);
  const std::vector<float> database_one_thread = read(generated(seed_of(5), 10).database_vectors);
  softgpu::control::set_threads(0);
  EXPECT_EQ(database, database_one_thread);
  EXPECT_EQ(read(generated(seed_of(5), 10).query_vectors), queries);
  EXPECT_NE(read(generated(seed_of(6), 10).database_vectors), database);
  Seed one_bit = seed_of(5);
  one_bit[31] ^= 0x80;
  EXPECT_NE(read(generated(one_bit, 10).query_vectors), queries);
  for (float v : database) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(Generate, EveryVersionOfTheVectorLoopWritesTheSameBytes) {
  // The default module is built for this CPU, the other for the plain x86-64.
  Shared<gpu::CudaModule> single_version = load(VORN_SINGLE_VERSION_MODULE);
  const Seed seed = seed_of(8);
  Challenge widest = generated(seed, 20);
  auto plain = generate_instance(seed, Track{20}, single_version, stream);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(read(widest.database_vectors), read(plain->database_vectors));
  EXPECT_EQ(read(widest.query_vectors), read(plain->query_vectors));
}

// Instances are what results are compared on: the checksums of the host's
// default round (seed text "0", 1000 queries) and of a small track, pinned.
// Modules built for other CPUs, both forms of the kernels and every thread
// count must give them.
TEST_F(Generate, ReferenceInstancesKeepTheirChecksums) {
  struct Case {
    std::uint32_t num_queries;
    const char* database_sha256;
    const char* queries_sha256;
  };
  const Case cases[] = {
      {10, "3d5128d2b90d940c15214f9b78b0c8e33172afe85f0d9aa06c7d263ab57cf113",
       "b87eea43dc785d358a6f44b7df857a75b36209602cca1bd2f462bcabd2b00c58"},
      {1000, "b7381ab1c4b344efd1aa7602ecbd42e417ec57402d17f1988a0ba44dde721d5a",
       "4a66985095b1baaaad2460d8c5194799afe6f5fd2106be57313dea3a00bc9e11"},
  };
  // SHA-256 of the text "0", the host's default seed.
  const std::string seed_hex = "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9";
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = std::uint8_t(std::stoul(seed_hex.substr(2 * i, 2), nullptr, 16));
  auto checksum = [&](const gpu::CudaSlice<float>& buffer) {
    const std::vector<float> values = read(buffer);
    return host::to_hex(
        host::sha256(std::span(reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(float))));
  };
  // The CPU form built for this CPU and for the plain x86-64, and the GPU form.
  std::vector<std::pair<const char*, Shared<gpu::CudaModule>>> forms{
      {"this CPU", module}, {"plain x86-64", load(VORN_SINGLE_VERSION_MODULE)}};
#if defined(VORN_GPU_FORM_MODULE)
  forms.emplace_back("GPU form", load(VORN_GPU_FORM_MODULE));
#endif
  // The metered PTX a GPU runs, through the software GPU's PTX front end.
  forms.emplace_back("metered PTX", load(VORN_HOST_PTX));
  for (const Case& c : cases)
    for (const auto& [form, form_module] : forms)
      for (unsigned threads : {0u, 1u}) {
        // The large track in the module the host runs; the others on the small one (they are slow here).
        if (c.num_queries > 10 && !form_module.same_as(module)) continue;
        SCOPED_TRACE(::testing::Message() << c.num_queries << " queries, threads " << threads << ", " << form);
        softgpu::control::set_threads(threads);
        auto instance = generate_instance(seed, Track{c.num_queries}, form_module, stream);
        ASSERT_TRUE(instance.ok()) << instance.error().message();
        EXPECT_EQ(checksum(instance->database_vectors), c.database_sha256);
        EXPECT_EQ(checksum(instance->query_vectors), c.queries_sha256);
      }
  softgpu::control::set_threads(0);
}

// A GPU charges for the host's kernels what the software GPU charges: the
// metered PTX run through the PTX front end adds, for the same generation,
// exactly the device fuel and signature of its source's GPU form built as a
// CPU module, at every pool size.
TEST_F(Generate, TheMeteredPtxChargesWhatItsGpuFormCharges) {
  auto word = [&](gpu::CudaModule& from, const char* name, const std::uint64_t* set) {
    CUdeviceptr address = 0;
    std::size_t bytes = 0;
    EXPECT_EQ(gpu::sys::cuModuleGetGlobal_v2(&address, &bytes, from.handle(), name), CUDA_SUCCESS) << name;
    std::uint64_t value = 0;
    if (set) EXPECT_EQ(gpu::sys::cuMemcpyHtoD_v2(address, set, sizeof *set), CUDA_SUCCESS);
    else EXPECT_EQ(gpu::sys::cuMemcpyDtoH_v2(&value, address, sizeof value), CUDA_SUCCESS);
    return value;
  };
  const Shared<gpu::CudaModule> gpu_form = load(VORN_GPU_FORM_MODULE), ptx = load(VORN_HOST_PTX);
  for (unsigned threads : {1u, 6u}) {
    softgpu::control::set_threads(threads);
    std::uint64_t totals[2][2] = {};
    for (int form = 0; form < 2; ++form) {
      gpu::CudaModule& target = form == 0 ? *gpu_form : *ptx;
      const std::uint64_t zero = 0;
      word(target, "device_fuel_total", &zero);
      word(target, "device_fuel_signature", &zero);
      auto instance = generate_instance(seed_of(3), Track{10}, form == 0 ? gpu_form : ptx, stream);
      ASSERT_TRUE(instance.ok()) << instance.error().message();
      totals[form][0] = word(target, "device_fuel_total", nullptr);
      totals[form][1] = word(target, "device_fuel_signature", nullptr);
    }
    SCOPED_TRACE(::testing::Message() << threads << " pool threads");
    EXPECT_GT(totals[0][0], 0u);
    EXPECT_EQ(totals[1][0], totals[0][0]) << "device fuel";
    EXPECT_EQ(totals[1][1], totals[0][1]) << "device signature";
  }
  softgpu::control::set_threads(0);
}

float distance(const float* a, const float* b, std::uint32_t dims) {
  float squared = 0.0f;
  for (std::uint32_t d = 0; d < dims; ++d) squared += (a[d] - b[d]) * (a[d] - b[d]);
  return std::sqrt(squared);
}

// The position of the vector of `vectors` (count of them, dims each) nearest to `point`.
std::uint32_t nearest(const float* point, const std::vector<float>& vectors, std::uint32_t count, std::uint32_t dims) {
  std::uint32_t best = 0;
  float best_distance = std::numeric_limits<float>::infinity();
  for (std::uint32_t i = 0; i < count; ++i) {
    const float dist = distance(point, &vectors[std::size_t(i) * dims], dims);
    if (dist < best_distance) best_distance = dist, best = i;
  }
  return best;
}

TEST_F(Generate, NearestNeighboursLieInTheQuerysClusterAndBeatARandomChoice) {
  const std::uint32_t num_queries = 30;
  const Seed seed = seed_of(11);
  Challenge challenge = generated(seed, num_queries);
  const InstanceShape shape = instance_shape(num_queries, seed);
  ASSERT_GE(shape.num_clusters, 5u);
  const ClusterTables clusters = run_generate_clusters(seed, shape);
  const std::vector<float> database = read(challenge.database_vectors);
  const std::vector<float> queries = read(challenge.query_vectors);
  const std::uint32_t dims = challenge.vector_dims;
  Solution exact, random;
  float exact_total = 0.0f;
  std::uint32_t same_cluster = 0;
  for (std::uint32_t q = 0; q < num_queries; ++q) {
    const float* query = &queries[q * dims];
    const std::uint32_t best = nearest(query, database, challenge.database_size, dims);
    exact.indexes.push_back(best);
    exact_total += distance(query, &database[std::size_t(best) * dims], dims);
    random.indexes.push_back((q * 2654435761u) % challenge.database_size);
    // A vector's cluster is the one of the nearest centre: centres lie about
    // three times further apart than a vector from its own centre.
    const std::uint32_t query_cluster = nearest(query, clusters.centers, shape.num_clusters, dims);
    const std::uint32_t found_cluster =
        nearest(&database[std::size_t(best) * dims], clusters.centers, shape.num_clusters, dims);
    same_cluster += query_cluster == found_cluster;
  }
  EXPECT_GE(same_cluster, num_queries * 9 / 10);
  auto exact_average = evaluate_average_distance(challenge, exact, module, stream);
  auto random_average = evaluate_average_distance(challenge, random, module, stream);
  ASSERT_TRUE(exact_average.ok() && random_average.ok());
  EXPECT_FLOAT_EQ(*exact_average, exact_total / float(num_queries));
  EXPECT_LT(*exact_average, 0.6f * *random_average) << *exact_average << " vs " << *random_average;
}

TEST_F(Generate, ClusterModelWithinItsDocumentedBounds) {
  const Seed seed = seed_of(4);
  const InstanceShape shape = instance_shape(1000, seed);
  const ClusterTables clusters = run_generate_clusters(seed, shape);
  ASSERT_EQ(clusters.weights.size(), shape.num_clusters);
  double norm_sum = 0.0;
  for (std::uint32_t c = 0; c < shape.num_clusters; ++c) {
    EXPECT_GE(clusters.weights[c], 0.5f);
    EXPECT_LT(clusters.weights[c], 1.5f);
    double squared = 0.0;
    for (std::uint32_t d = 0; d < shape.vector_dims; ++d) {
      const float s = clusters.scales[c * shape.vector_dims + d];
      ASSERT_TRUE(s > 0.2f - 0.05f * 3.47f && s < 0.2f + 0.05f * 3.47f) << s;
      const double x = clusters.centers[c * shape.vector_dims + d];
      squared += x * x;
    }
    norm_sum += std::sqrt(squared);
  }
  // centre_spread is the typical distance of a centre from the origin.
  EXPECT_NEAR(norm_sum / shape.num_clusters, 6.4510803, 0.3);
}

}  // namespace
}  // namespace vorn::vector_search
