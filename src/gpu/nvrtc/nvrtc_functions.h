#pragma once
// The NVRTC functions this layer binds (list form: gpu/lib/bound_table.h).
// All exist in CUDA 12.x and 13.
#include <cstddef>

typedef struct _nvrtcProgram* nvrtcProgram;
using nvrtcResult = int;

inline constexpr nvrtcResult NVRTC_SUCCESS = 0;
inline constexpr nvrtcResult NVRTC_ERROR_COMPILATION = 6;

// clang-format off
#define VORN_NVRTC_FUNCTIONS(X) \
  X(nvrtcResult, nvrtcCompileProgram, (nvrtcProgram prog, int numOptions, const char* const* options), (prog, numOptions, options)) \
  X(nvrtcResult, nvrtcCreateProgram, (nvrtcProgram* prog, const char* src, const char* name, int numHeaders, const char* const* headers, const char* const* includeNames), (prog, src, name, numHeaders, headers, includeNames)) \
  X(nvrtcResult, nvrtcDestroyProgram, (nvrtcProgram* prog), (prog)) \
  X(const char*, nvrtcGetErrorString, (nvrtcResult result), (result)) \
  X(nvrtcResult, nvrtcGetPTX, (nvrtcProgram prog, char* ptx), (prog, ptx)) \
  X(nvrtcResult, nvrtcGetPTXSize, (nvrtcProgram prog, std::size_t* ptxSizeRet), (prog, ptxSizeRet)) \
  X(nvrtcResult, nvrtcGetProgramLog, (nvrtcProgram prog, char* log), (prog, log)) \
  X(nvrtcResult, nvrtcGetProgramLogSize, (nvrtcProgram prog, std::size_t* logSizeRet), (prog, logSizeRet)) \
  X(nvrtcResult, nvrtcVersion, (int* major, int* minor), (major, minor))
// clang-format on
