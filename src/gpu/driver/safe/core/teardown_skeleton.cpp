// Placeholder teardowns until the GPU layer's core lands; replaced there.
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"

namespace vorn::gpu {
CudaContext::~CudaContext() = default;
CudaStream::~CudaStream() = default;
CudaModule::~CudaModule() = default;
}  // namespace vorn::gpu
