#pragma once
// The NVRTC functions this layer binds (list form: gpu/lib/bound_table.h).
// All exist in CUDA 12.x and 13.
#include <cstddef>

#include "cuda_abi/status_list.h"

typedef struct _nvrtcProgram* nvrtcProgram;
using nvrtcResult = int;

// The NVRTC statuses the layer knows (list form: cuda_abi/status_list.h).
// clang-format off
#define VORN_NVRTC_STATUSES(X) \
  X(NVRTC_SUCCESS, 0) \
  X(NVRTC_ERROR_OUT_OF_MEMORY, 1) \
  X(NVRTC_ERROR_PROGRAM_CREATION_FAILURE, 2) \
  X(NVRTC_ERROR_INVALID_INPUT, 3) \
  X(NVRTC_ERROR_INVALID_PROGRAM, 4) \
  X(NVRTC_ERROR_INVALID_OPTION, 5) \
  X(NVRTC_ERROR_COMPILATION, 6) \
  X(NVRTC_ERROR_BUILTIN_OPERATION_FAILURE, 7) \
  X(NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION, 8) \
  X(NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION, 9) \
  X(NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID, 10) \
  X(NVRTC_ERROR_INTERNAL_ERROR, 11) \
  X(NVRTC_ERROR_TIME_FILE_WRITE_FAILED, 12) \
  X(NVRTC_ERROR_NO_PCH_CREATE_ATTEMPTED, 13) \
  X(NVRTC_ERROR_PCH_CREATE_HEAP_EXHAUSTED, 14) \
  X(NVRTC_ERROR_PCH_CREATE, 15) \
  X(NVRTC_ERROR_CANCELLED, 16) \
  X(NVRTC_ERROR_TIME_TRACE_FILE_WRITE_FAILED, 17)
// clang-format on
VORN_STATUS_CONSTANTS(VORN_NVRTC_STATUSES, nvrtcResult)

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
