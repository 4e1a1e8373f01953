#pragma once
// Challenge: one generated instance of the vector-search challenge, in device
// memory. Fields are in the memory order that host and plug-in share.
// Vector i occupies elements i * vector_dims .. i * vector_dims + vector_dims - 1
// of its buffer.
#include <array>
#include <cstdint>

#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/core/stream_buffers.h"

namespace vorn::vector_search {

using Seed = std::array<std::uint8_t, 32>;

struct Challenge {
  gpu::CudaSlice<float> database_vectors;  // vector_dims x database_size
  gpu::CudaSlice<float> query_vectors;     // vector_dims x num_queries
  Seed seed;
  std::uint32_t num_queries;
  std::uint32_t vector_dims;
  std::uint32_t database_size;
};

}  // namespace vorn::vector_search
