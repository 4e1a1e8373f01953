#pragma once
// What the host sets up on the GPU before it calls a plug-in or scores a
// solution: the context (memory tracking on, with an optional budget), the
// metered stream, the host's module with its device-side fuel budget, and the
// device-properties record handed to the plug-in.
#include <cstdint>
#include <optional>
#include <string>

#include "common/error_object.h"
#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/runtime/device_prop.h"
#include "host/arguments.h"

namespace vorn::host {

struct GpuOptions {
  DeviceKind device = DeviceKind::soft;
  std::uint64_t ordinal = 0;
  std::uint64_t memory_budget = 0;  // bytes of device memory; 0: no budget
  std::optional<std::uint64_t> device_fuel_budget;
};

struct GpuSession {
  Shared<gpu::CudaContext> context;
  Shared<gpu::CudaStream> stream;  // metered
  Shared<gpu::CudaModule> module;
  cudaDeviceProp prop{};
};

// The context, the metered stream and the device properties.
Outcome<GpuSession> open_context(const GpuOptions& options);
// Loads the host's module into the session and sets its device-side budget.
Outcome<void> load_host_module(GpuSession& session, const GpuOptions& options);

// The device-side fuel total that "finalize_kernel" keeps in the module.
Outcome<std::uint64_t> read_device_fuel_total(gpu::CudaModule& module);

}  // namespace vorn::host
