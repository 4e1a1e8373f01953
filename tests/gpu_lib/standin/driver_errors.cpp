// The stand-in driver's error texts: a small table, including one description
// with bytes that the text form must escape. Unknown statuses are rejected
// with CUDA_ERROR_INVALID_VALUE, as the driver does.
#include <cstddef>

#include "gpu/driver/sys/driver_api.h"

namespace {

struct StatusText {
  CUresult status;
  const char* name;
  const char* description;
};

constexpr StatusText kTexts[] = {
    {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of \"memory\"\n\x01\\"},
    {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

const StatusText* find(CUresult status) {
  for (const StatusText& text : kTexts)
    if (text.status == status) return &text;
  return nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CUresult cuGetErrorName(CUresult error, const char** pStr) {
  const StatusText* text = find(error);
  if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = text->name;
  return CUDA_SUCCESS;
}

__attribute__((visibility("default"))) CUresult cuGetErrorString(CUresult error, const char** pStr) {
  const StatusText* text = find(error);
  if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = text->description;
  return CUDA_SUCCESS;
}
}
