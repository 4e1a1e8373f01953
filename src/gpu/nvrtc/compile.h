#pragma once
// Runtime compilation of CUDA C++ source to PTX with NVRTC. The PTX text is
// what a real driver loads (wrap it with Ptx::from_image for load_module).
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "gpu/nvrtc/nvrtc_error.h"

namespace vorn::gpu::nvrtc {

Result<std::string, CompileError> compile_ptx(std::string_view source);
Result<std::string, CompileError> compile_ptx_with_options(std::string_view source,
                                                           const std::vector<std::string>& options);

}  // namespace vorn::gpu::nvrtc
