#pragma once
// CudaFunction: one kernel of a module; keeps the module loaded while it lives.
// Its queries and settings bind nothing and return the driver's result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/shared_handle.h"
#include "cuda_abi/driver_types.h"
#include "gpu/driver/result/driver_error.h"

namespace vorn::gpu {

class CudaModule;
class CudaStream;
struct LaunchConfig;

class CudaFunction {
 public:
  CudaFunction(Shared<CudaModule> module, CUfunction handle);
  CudaFunction(CudaFunction&& other) noexcept;
  CudaFunction& operator=(CudaFunction&& other) noexcept;
  CudaFunction(const CudaFunction&) = delete;
  CudaFunction& operator=(const CudaFunction&) = delete;
  ~CudaFunction();

  DriverResult<std::uint64_t> occupancy_available_dynamic_smem_per_block(std::int32_t blocks,
                                                                         std::int32_t block_size) const;
  DriverResult<std::int32_t> occupancy_max_active_blocks_per_multiprocessor(
      std::int32_t block_size, std::uint64_t dynamic_smem, std::optional<unsigned int> flags = std::nullopt) const;
  DriverResult<std::int32_t> occupancy_max_active_clusters(const LaunchConfig& config, const CudaStream& stream) const;
  // (minimum grid size, block size)
  DriverResult<std::pair<std::int32_t, std::int32_t>> occupancy_max_potential_block_size(
      CUoccupancyB2DSize smem_for_block, std::uint64_t dynamic_smem, std::int32_t block_size_limit,
      std::optional<unsigned int> flags = std::nullopt) const;
  DriverResult<std::int32_t> occupancy_max_potential_cluster_size(const LaunchConfig& config,
                                                                  const CudaStream& stream) const;
  DriverResult<void> set_attribute(CUfunction_attribute attribute, std::int32_t value) const;
  DriverResult<void> set_function_cache_config(CUfunc_cache config) const;

  const Shared<CudaModule>& module() const { return module_; }
  CUfunction handle() const { return handle_; }

 private:
  Shared<CudaModule> module_;
  CUfunction handle_ = nullptr;
};

}  // namespace vorn::gpu
