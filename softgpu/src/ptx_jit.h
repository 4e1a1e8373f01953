#pragma once
// PTX for the CPU: the software GPU hands PTX text to vorn-kcc (which parses,
// translates, lowers and compiles it), and keeps the module it makes in a
// cache folder by the digest of the text and the compiler, so the same PTX
// loads again without compiling.
#include <string>
#include <string_view>
#include <vector>

#include "cuda_abi/driver_types.h"

namespace softgpu {

// Whether an image starts as PTX text does (after blank space: a comment or a
// .version/.target directive).
bool looks_like_ptx(const void* image, std::size_t available);

struct JitRequest {
  std::string_view text;
  int optimization_level = 2;  // 0..4 as the driver's option, 4 the default
};

struct JitResult {
  CUresult status = CUDA_SUCCESS;
  std::vector<char> image;  // the CPU module
  std::string info_log, error_log;
  float wall_milliseconds = 0;
};

JitResult compile_ptx(const JitRequest& request);

// The JIT options of cuModuleLoadDataEx and cuLinkCreate: the logs and levels
// they ask for, and the answers written back into their values.
struct JitOptions {
  char* info_log = nullptr;
  std::size_t info_log_size = 0;
  char* error_log = nullptr;
  std::size_t error_log_size = 0;
  int optimization_level = 4;
  int info_size_index = -1, error_size_index = -1, wall_time_index = -1;
};
CUresult read_jit_options(unsigned count, const int* options, void** values, JitOptions& out);
void write_jit_answers(const JitResult& result, const JitOptions& options, int* keys, void** values);

}  // namespace softgpu
