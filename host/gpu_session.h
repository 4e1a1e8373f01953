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
// Loads the host's module into the session.
Outcome<void> load_host_module(GpuSession& session, const GpuOptions& options);
// Loads the round's module (round_module.h) into the session and checks that
// it holds the host's kernels; errors name the file.
Outcome<void> load_round_module(GpuSession& session, const std::string& path);
// The plug-in's device-side metering starts: once the host's own GPU work (the
// instance) is done, the module's fuel total and signature are set to 0 and
// its device-side budget to the option's.
Outcome<void> start_device_metering(GpuSession& session, const GpuOptions& options);

// The device-side fuel total and signature that the module's metered kernels
// and "finalize_kernel" keep.
struct DeviceMetering {
  std::uint64_t fuel_total = 0;
  std::uint64_t signature = 0;
};
Outcome<DeviceMetering> read_device_metering(gpu::CudaModule& module);

}  // namespace vorn::host
