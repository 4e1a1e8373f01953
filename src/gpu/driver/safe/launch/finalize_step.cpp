#include "gpu/driver/safe/launch/finalize_step.h"

#include <array>
#include <cstdint>
#include <span>

#include "gpu/counters/rtsig_fuel.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_slice.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/core/stream_buffers.h"
#include "gpu/driver/safe/launch/launch_args.h"

namespace vorn::gpu {

DriverResult<void> run_finalize_step(CudaStream& stream, const CudaFunction& launched) {
  auto kernel = launched.module()->load_function(kFinalizeKernelName);
  if (!kernel.ok()) return {};  // no device-side metering in this module
  // Locals are destroyed in reverse order: verdict, scratch, fuel word, then
  // the kernel handle.
  const CudaFunction& finalize = kernel.value();
  const std::array<std::uint64_t, 1> fuel{static_cast<std::uint64_t>(RTSigFuel::take_fuel_used())};
  VORN_TRY_ASSIGN(CudaSlice<std::uint64_t> fuel_word, stream.memcpy_stod(std::span<const std::uint64_t>(fuel)));
  VORN_TRY_ASSIGN(CudaSlice<std::uint64_t> scratch_word, stream.alloc_zeros<std::uint64_t>(1));
  VORN_TRY_ASSIGN(CudaSlice<std::uint64_t> verdict_word, stream.alloc_zeros<std::uint64_t>(1));
  {
    LaunchArgs builder = stream.launch_builder(finalize);
    builder.arg_mut(fuel_word).arg_mut(scratch_word).arg_mut(verdict_word);
    VORN_TRY(builder.launch_unmetered(LaunchConfig{{1, 1, 1}, {1, 1, 1}, 0}));
  }
  std::array<std::uint64_t, 1> verdict{};
  VORN_TRY(stream.memcpy_dtoh(verdict_word, std::span<std::uint64_t>(verdict)));
  if (verdict[0] != 0) return fail(DriverError(VORN_ERROR_OUT_OF_FUEL));
  return {};
}

}  // namespace vorn::gpu
