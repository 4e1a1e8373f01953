#include "host/baseline/baseline.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gpu/driver/result/driver_outcome.h"
#include "gpu/driver/safe/launch/launch_args.h"

namespace vorn::host {
namespace {

// Each block takes up to this many queries (one group of the kernel's CPU
// form: its tiles share every database vector it loads) and database
// vectors (enough that a block's best answers prune most of its slice, and
// still many blocks to spread over the cores).
constexpr std::uint32_t kQueriesPerBlock = 256;
constexpr std::uint32_t kDatabasePerBlock = 2048;
// The kernel's block shape (VORN_EXACT_NEAREST_THREADS).
constexpr std::uint32_t kThreadsPerBlock = 256;
// Grids stay within the smallest per-dimension limit of real devices (y, z).
constexpr std::uint32_t kMaxGridY = 65535;

constexpr std::uint32_t kStatusOk = 0;
constexpr std::uint32_t kStatusVectorsTooLong = 1;

std::uint32_t blocks_for(std::uint32_t items, std::uint32_t per_block) {
  return std::uint32_t((std::uint64_t(items) + per_block - 1) / per_block);
}

// Locals are destroyed in reverse order of creation on every way out.
Outcome<vector_search::Solution> search(const vector_search::Challenge& challenge, gpu::CudaModule& module,
                                        gpu::CudaStream& stream) {
  if (challenge.num_queries == 0) return vector_search::Solution{};
  if (challenge.database_size == 0) return fail(Error("The exact baseline needs a non-empty database"));
  // The kernel trusts the sizes; buffers too short for them would be read past their end.
  if (challenge.query_vectors.len() < std::uint64_t(challenge.vector_dims) * challenge.num_queries ||
      challenge.database_vectors.len() < std::uint64_t(challenge.vector_dims) * challenge.database_size)
    return fail(Error("The instance's vector buffers are shorter than its sizes"));

  VORN_GPU_TRY_ASSIGN(gpu::CudaFunction kernel, module.load_function("exact_nearest"));
  const std::vector<std::uint64_t> unset(challenge.num_queries, std::numeric_limits<std::uint64_t>::max());
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<std::uint64_t> nearest, stream.memcpy_stod(unset));
  VORN_GPU_TRY_ASSIGN(gpu::CudaSlice<std::uint32_t> status, stream.alloc_zeros<std::uint32_t>(1));

  const gpu::LaunchConfig shape{{blocks_for(challenge.num_queries, kQueriesPerBlock),
                                 std::min(blocks_for(challenge.database_size, kDatabasePerBlock), kMaxGridY), 1},
                                {kThreadsPerBlock, 1, 1},
                                0};
  {
    gpu::LaunchArgs launch = stream.launch_builder(kernel);
    launch.arg(challenge.vector_dims)
        .arg(challenge.database_size)
        .arg(challenge.num_queries)
        .arg(challenge.query_vectors)
        .arg(challenge.database_vectors)
        .arg_mut(nearest)
        .arg_mut(status);
    VORN_GPU_TRY(launch.launch(shape));
  }
  VORN_GPU_TRY(stream.synchronize());
  VORN_GPU_TRY_ASSIGN(std::vector<std::uint64_t> packed, stream.memcpy_dtov(nearest));
  VORN_GPU_TRY_ASSIGN(std::vector<std::uint32_t> code, stream.memcpy_dtov(status));
  if (code[0] == kStatusVectorsTooLong)
    return fail(Error("The exact baseline supports at most 256 components per vector, the instance has " +
                      std::to_string(challenge.vector_dims)));
  if (code[0] != kStatusOk) return fail(Error("Unknown error code: " + std::to_string(code[0])));

  // The low 32 bits of each packed word are the position (the kernel's format).
  vector_search::Solution solution;
  solution.indexes.reserve(packed.size());
  for (std::size_t q = 0; q < packed.size(); ++q) {
    const std::uint64_t position = packed[q] & 0xffff'ffffu;
    if (position >= challenge.database_size)
      return fail(Error("The exact baseline found no database vector for query " + std::to_string(q)));
    solution.indexes.push_back(position);
  }
  return solution;
}

}  // namespace

Outcome<vector_search::Solution> compute_exact_baseline(const vector_search::Challenge& challenge,
                                                        Shared<gpu::CudaModule> module,
                                                        Shared<gpu::CudaStream> stream) {
  // Declared in this order so that the stream reference goes before the module's.
  Shared<gpu::CudaModule> module_ref = std::move(module);
  Shared<gpu::CudaStream> stream_ref = std::move(stream);
  return search(challenge, *module_ref, *stream_ref);
}

}  // namespace vorn::host
