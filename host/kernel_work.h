#pragma once
// Where a round's device work went, from the software GPU's controls: the
// launches of each kernel of the round's module and its device fuel (the
// module's total across each launch that ran alone on the module; the
// finalize kernel's is the GPU layer's charges it hands over), and the
// launches from every other module, which no device metering sees. With
// another driver there are no such counts, and the round reports none.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/driver/safe/core/cuda_module.h"
#include "host/call_record.h"

namespace vorn::host {

struct KernelCounts {
  std::string name;
  std::uint64_t launches = 0;
  std::uint64_t device_fuel = 0;
  std::uint64_t mixed_launches = 0;  // whose fuel ran together with other launches'
};

struct LaunchCounts {
  std::uint64_t all = 0;     // every module's
  std::uint64_t module = 0;  // the round module's
  std::vector<KernelCounts> kernels;
};

// Absent without the software GPU's controls.
std::optional<LaunchCounts> read_launch_counts(gpu::CudaModule& module);

struct RoundKernelWork {
  std::vector<KernelWork> kernels;  // those launched since `before`, in the module's order
  std::optional<std::uint64_t> outside_launches;
};
RoundKernelWork kernel_work_since(gpu::CudaModule& module, const std::optional<LaunchCounts>& before);

}  // namespace vorn::host
