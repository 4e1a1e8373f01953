#pragma once
// The finalize step that follows every launch on a metered stream: hands the
// layer's pending fuel to the device, runs the module's "finalize_kernel" and
// turns a nonzero verdict into VORN_ERROR_OUT_OF_FUEL.
#include "gpu/driver/result/driver_error.h"

namespace vorn::gpu {

class CudaFunction;
class CudaStream;

// The kernel the module must provide for metered streams.
inline constexpr const char* kFinalizeKernelName = "finalize_kernel";

// Success when the module has no "finalize_kernel" (nothing is taken then).
DriverResult<void> run_finalize_step(CudaStream& stream, const CudaFunction& launched);

}  // namespace vorn::gpu
