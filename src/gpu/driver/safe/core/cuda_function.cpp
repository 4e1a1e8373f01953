#include "gpu/driver/safe/core/cuda_function.h"

#include "gpu/driver/result/function.h"
#include "gpu/driver/result/occupancy.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/launch/launch_config.h"

namespace vorn::gpu {
namespace {

CUlaunchConfig driver_config(const LaunchConfig& config, const CudaStream& stream) {
  return CUlaunchConfig{config.grid_dim.x,  config.grid_dim.y,  config.grid_dim.z,       config.block_dim.x,
                        config.block_dim.y, config.block_dim.z, config.shared_mem_bytes, stream.handle(),
                        /*attrs=*/nullptr,  /*numAttrs=*/0};
}

}  // namespace

CudaFunction::CudaFunction(Shared<CudaModule> module, CUfunction handle)
    : module_(std::move(module)), handle_(handle) {}
CudaFunction::CudaFunction(CudaFunction&& other) noexcept
    : module_(std::move(other.module_)), handle_(std::exchange(other.handle_, nullptr)) {}
CudaFunction& CudaFunction::operator=(CudaFunction&& other) noexcept {
  module_ = std::move(other.module_);
  handle_ = std::exchange(other.handle_, nullptr);
  return *this;
}
CudaFunction::~CudaFunction() = default;

DriverResult<std::uint64_t> CudaFunction::occupancy_available_dynamic_smem_per_block(std::int32_t blocks,
                                                                                     std::int32_t block_size) const {
  VORN_TRY_ASSIGN(std::size_t bytes, result::occupancy::available_dynamic_smem_per_block(handle_, blocks, block_size));
  return static_cast<std::uint64_t>(bytes);
}

DriverResult<std::int32_t> CudaFunction::occupancy_max_active_blocks_per_multiprocessor(
    std::int32_t block_size, std::uint64_t dynamic_smem, std::optional<unsigned int> flags) const {
  return result::occupancy::max_active_blocks_per_multiprocessor_with_flags(handle_, block_size, dynamic_smem,
                                                                            flags.value_or(0));
}

DriverResult<std::int32_t> CudaFunction::occupancy_max_active_clusters(const LaunchConfig& config,
                                                                       const CudaStream& stream) const {
  return result::occupancy::max_active_clusters(handle_, driver_config(config, stream));
}

DriverResult<std::pair<std::int32_t, std::int32_t>> CudaFunction::occupancy_max_potential_block_size(
    CUoccupancyB2DSize smem_for_block, std::uint64_t dynamic_smem, std::int32_t block_size_limit,
    std::optional<unsigned int> flags) const {
  return result::occupancy::max_potential_block_size_with_flags(handle_, smem_for_block, dynamic_smem, block_size_limit,
                                                                flags.value_or(0));
}

DriverResult<std::int32_t> CudaFunction::occupancy_max_potential_cluster_size(const LaunchConfig& config,
                                                                              const CudaStream& stream) const {
  return result::occupancy::max_potential_cluster_size(handle_, driver_config(config, stream));
}

DriverResult<void> CudaFunction::set_attribute(CUfunction_attribute attribute, std::int32_t value) const {
  return result::function::set_function_attribute(handle_, attribute, value);
}

DriverResult<void> CudaFunction::set_function_cache_config(CUfunc_cache config) const {
  return result::function::set_function_cache_config(handle_, config);
}

}  // namespace vorn::gpu
