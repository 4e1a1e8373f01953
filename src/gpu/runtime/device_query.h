#pragma once
// Device queries through the CUDA runtime.
#include "gpu/runtime/device_prop.h"
#include "gpu/runtime/runtime_error.h"

namespace vorn::gpu::runtime {

RuntimeResult<int> device_count();
RuntimeResult<int> runtime_version();  // 1000·major + 10·minor
RuntimeResult<int> driver_version();
RuntimeResult<int> device_attribute(cudaDeviceAttr attribute, int device);

// The device's properties. The runtime fills this record's layout from
// release 13 on; an older runtime writes another layout under the same name,
// so it is refused with cudaErrorNotSupported rather than read wrongly.
RuntimeResult<cudaDeviceProp> device_properties(int device);

}  // namespace vorn::gpu::runtime
