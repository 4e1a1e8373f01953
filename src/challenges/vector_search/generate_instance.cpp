/*
 * Builds a challenge instance on the GPU from a seed and a track. One kernel fills the cluster
 * tables and weights, the host turns the weights into a cumulative table, and a second kernel uses
 * all of these to fill the database and query vectors. The stream is synchronized after each
 * kernel, and the finished buffers move into the returned Challenge.
 */
#include "challenges/vector_search/generate_instance.h"

#include <string>
#include <utility>
#include <vector>

#include "challenges/vector_search/instance_shape.h"
#include "gpu/driver/result/driver_outcome.h"
#include "gpu/driver/safe/launch/launch_args.h"

namespace vorn::vector_search {
namespace {

// A one-dimensional launch of blocks times kThreadsPerBlock threads.
gpu::LaunchConfig grid_of(std::uint32_t blocks) {
  return gpu::LaunchConfig{{blocks, 1, 1}, {kThreadsPerBlock, 1, 1}, 0};
}

// The steps after the references have been taken over; every local is
// destroyed in reverse order of creation on every way out.
Outcome<Challenge> generate(const Seed& seed, const Track& track, gpu::CudaModule& module, gpu::CudaStream& stream) {
  // Every size below comes from this shape, which is computed from the query count and the seed
  // alone, so buffers and launch grids agree.
  const InstanceShape shape = instance_shape(track.num_queries, seed);
  const std::uint32_t vector_dims = shape.vector_dims;
  const std::uint32_t database_size = shape.database_size;
  const std::uint32_t num_clusters = shape.num_clusters;
  const float center_spread = kCenterSpread;
  const float base_scale = kBaseScale;
  const float scale_jitter = kScaleJitter;

  VORN_GPU_TRY_ASSIGN(gpu::CudaFunction generate_clusters, module.load_function("generate_clusters"));
  VORN_GPU_TRY_ASSIGN(gpu::CudaFunction generate_vectors, module.load_function("generate_vectors"));

  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<std::uint8_t> seed_buffer,
                      stream.memcpy_stod(std::span<const std::uint8_t>(seed.data(), seed.size())));
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<float> cluster_table_1, stream.alloc_zeros<float>(shape.cluster_table_len()));
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<float> cluster_weights, stream.alloc_zeros<float>(num_clusters));
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<float> cluster_table_2, stream.alloc_zeros<float>(shape.cluster_table_len()));

  {
    gpu::LaunchArgs launch = stream.launch_builder(generate_clusters);
    // Kernel arguments are positional. The order here differs from the allocation order above:
    // both tables come first, then the weights.
    launch.arg(seed_buffer)
        .arg(center_spread)
        .arg(vector_dims)
        .arg(base_scale)
        .arg(scale_jitter)
        .arg(num_clusters)
        .arg_mut(cluster_table_1)
        .arg_mut(cluster_table_2)
        .arg_mut(cluster_weights);
    VORN_GPU_TRY(launch.launch(grid_of(shape.cluster_grid())));
  }
  // The weights are read back next, so the kernel must have finished writing them.
  VORN_GPU_TRY(stream.synchronize());

  VORN_GPU_TRY_ASSIGN(std::vector<float> weights, stream.memcpy_dtov(cluster_weights));
  // This step runs on the host, which is why the weights make a round trip between the two
  // kernels.
  const std::vector<float> cdf = cumulative_table(weights);
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<float> cluster_cdf, stream.memcpy_stod(cdf));

  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<float> database_vectors, stream.alloc_zeros<float>(shape.database_len()));
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<float> query_vectors, stream.alloc_zeros<float>(shape.query_len()));

  {
    gpu::LaunchArgs launch = stream.launch_builder(generate_vectors);
    // The same seed buffer feeds both kernels; the cluster tables, outputs of the first launch,
    // are plain inputs here.
    launch.arg(seed_buffer)
        .arg(database_size)
        .arg(track.num_queries)
        .arg(vector_dims)
        .arg(num_clusters)
        .arg(cluster_cdf)
        .arg(cluster_table_1)
        .arg(cluster_table_2)
        .arg_mut(database_vectors)
        .arg_mut(query_vectors);
    VORN_GPU_TRY(launch.launch(grid_of(shape.vector_grid())));
  }
  // Waits while the seed, table and cumulative buffers still exist, as they are released on
  // return. A failure reported here is returned in place of a Challenge.
  VORN_GPU_TRY(stream.synchronize());

  // Moving the two vector buffers out keeps them alive past this function; the values follow the
  // field order of Challenge.
  return Challenge{
      std::move(database_vectors), std::move(query_vectors), seed, track.num_queries, vector_dims, database_size};
}

}  // namespace

Outcome<Challenge> generate_instance(const Seed& seed, const Track& track, Shared<gpu::CudaModule> module,
                                     Shared<gpu::CudaStream> stream) {
  // Declared in this order so that the stream reference goes before the module's.
  Shared<gpu::CudaModule> module_ref = std::move(module);
  Shared<gpu::CudaStream> stream_ref = std::move(stream);
  // Checked before any shape is computed or device memory allocated. Both references are already
  // held, so a refusal releases them as well.
  if (track.num_queries > kMaxNumQueries)
    return fail(Error("Track num_queries " + std::to_string(track.num_queries) + " is above the largest supported " +
                      std::to_string(kMaxNumQueries)));
  // Both handles are dereferenced unchecked and must not be null. The references outlive the call,
  // so the kernels and temporary buffers inside go before the stream and module.
  return generate(seed, track, *module_ref, *stream_ref);
}

}  // namespace vorn::vector_search
