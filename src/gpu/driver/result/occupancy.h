#pragma once
// Thin result wrappers: occupancy queries of a kernel.
#include <cstddef>
#include <utility>

#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result::occupancy {

inline DriverResult<std::size_t> available_dynamic_smem_per_block(CUfunction function, int blocks, int block_size) {
  std::size_t bytes = 0;
  VORN_TRY(check(sys::cuOccupancyAvailableDynamicSMemPerBlock(&bytes, function, blocks, block_size)));
  return bytes;
}

inline DriverResult<int> max_active_blocks_per_multiprocessor_with_flags(CUfunction function, int block_size,
                                                                         std::size_t dynamic_smem, unsigned int flags) {
  int blocks = 0;
  VORN_TRY(check(
      sys::cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, function, block_size, dynamic_smem, flags)));
  return blocks;
}

inline DriverResult<std::pair<int, int>> max_potential_block_size_with_flags(CUfunction function,
                                                                             CUoccupancyB2DSize smem_for_block,
                                                                             std::size_t dynamic_smem,
                                                                             int block_size_limit, unsigned int flags) {
  int min_grid = 0;
  int block = 0;
  VORN_TRY(check(sys::cuOccupancyMaxPotentialBlockSizeWithFlags(&min_grid, &block, function, smem_for_block,
                                                                dynamic_smem, block_size_limit, flags)));
  return std::pair<int, int>(min_grid, block);
}

inline DriverResult<int> max_active_clusters(CUfunction function, const CUlaunchConfig& config) {
  int clusters = 0;
  VORN_TRY(check(sys::cuOccupancyMaxActiveClusters(&clusters, function, &config)));
  return clusters;
}

inline DriverResult<int> max_potential_cluster_size(CUfunction function, const CUlaunchConfig& config) {
  int size = 0;
  VORN_TRY(check(sys::cuOccupancyMaxPotentialClusterSize(&size, function, &config)));
  return size;
}

}  // namespace vorn::gpu::result::occupancy
