#pragma once
// LaunchConfig: the shape of one kernel launch.
#include <cstdint>

namespace vorn::gpu {

struct LaunchDim {
  std::uint32_t x = 1;
  std::uint32_t y = 1;
  std::uint32_t z = 1;
};

struct LaunchConfig {
  LaunchDim grid_dim;                  // blocks
  LaunchDim block_dim;                 // threads per block
  std::uint32_t shared_mem_bytes = 0;  // dynamic shared memory per block
};

}  // namespace vorn::gpu
