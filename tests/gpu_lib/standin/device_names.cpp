// Device names of the stand-in driver used by the device-name tests: device 0
// is called "Soft", an invalid byte, "GPU"; device 1 fills the whole buffer
// without a terminating NUL. Overrides the weak stubs of driver_stubs.cpp.
#include <cstring>

#include "gpu/driver/sys/driver_api.h"

extern "C" {

__attribute__((visibility("default"))) CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  if (device == nullptr || ordinal < 0 || ordinal > 1) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

__attribute__((visibility("default"))) CUresult cuDeviceGetName(char* name, int len, CUdevice device) {
  if (name == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (device == 1) {
    std::memset(name, 'A', static_cast<std::size_t>(len));
    return CUDA_SUCCESS;
  }
  static const char kName[] = "Soft\xFFGPU";
  if (len < static_cast<int>(sizeof kName)) return CUDA_ERROR_INVALID_VALUE;
  std::memcpy(name, kName, sizeof kName);
  return CUDA_SUCCESS;
}
}
