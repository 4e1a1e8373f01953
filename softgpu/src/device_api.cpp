// Initialisation, the one device, the driver version and the profiler switch.
#include <algorithm>
#include <cstring>

#include "call_gate.h"
#include "gpu/driver/sys/driver_api.h"
#include "memory_registry.h"
#include "settings.h"

using namespace softgpu;

namespace {

constexpr char device_name[] = "Vorn Software GPU";
// Fixed, so that the device has the same identity in every process.
constexpr unsigned char device_uuid[16] = {0x76, 0x6f, 0x72, 0x6e, 0x2d, 0x73, 0x67, 0x70,
                                           0x75, 0x00, 0x4e, 0x11, 0x9a, 0x3c, 0x5e, 0x01};
constexpr int last_device_attribute = 148;

bool valid_device(CUdevice dev) { return dev == 0; }

int attribute_value(CUdevice_attribute attribute) {
  const int cores = int(Settings::core_count());
  switch (attribute) {
    case 1: return 1024;          // max threads per block
    case 2: return 1024;          // max block dim x
    case 3: return 1024;          // max block dim y
    case 4: return 64;            // max block dim z
    case 5: return 2147483647;    // max grid dim x
    case 6: return 65535;         // max grid dim y
    case 7: return 65535;         // max grid dim z
    case 8: return 49152;         // shared memory per block
    case 9: return 65536;         // constant memory
    case 10: return 32;           // warp size
    case 11: return 2147483647;   // max pitch
    case 12: return 65536;        // registers per block
    case 13: return 1500000;      // clock rate (kHz)
    case 14: return 512;          // texture alignment
    case 15: return 1;            // copy and execute overlap
    case 16: return cores;        // multiprocessors
    case 17: return 0;            // kernel run time limit
    case 18: return 1;            // integrated with host memory
    case 19: return 1;            // can map host memory
    case 20: return 0;            // compute mode: default
    case 31: return 1;            // concurrent kernels
    case 39: return 2048;         // threads per multiprocessor
    case 40: return 2;            // async engines
    case 41: return 1;            // unified addressing
    case 75: return 8;            // compute capability major
    case 76: return 6;            // compute capability minor
    case 81: return 102400;       // shared memory per multiprocessor
    case 82: return 65536;        // registers per multiprocessor
    case 83: return 1;            // managed memory
    case 88: return 1;            // pageable memory access
    case 89: return 1;            // concurrent managed access
    case 97: return 101376;       // opt-in shared memory per block
    case 106: return 16;          // blocks per multiprocessor
    case CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED:
      return Settings::instance().memory_pools.load(std::memory_order_relaxed) ? 1 : 0;
    default: return 0;
  }
}

}  // namespace

extern "C" {

CUresult cuInit(unsigned int Flags) {
  SOFTGPU_ENTER_ANYTIME();
  if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
  if (forked_from_initialized_driver()) return CUDA_ERROR_NOT_INITIALIZED;  // cannot start again in a fork
  if (!Settings::instance().refusal.empty()) return CUDA_ERROR_INVALID_VALUE;
  mark_driver_initialized();
  return CUDA_SUCCESS;
}

CUresult cuDriverGetVersion(int* driverVersion) {
  SOFTGPU_ENTER_ANYTIME();
  if (!driverVersion) return CUDA_ERROR_INVALID_VALUE;
  *driverVersion = 12060;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetCount(int* count) {
  SOFTGPU_ENTER();
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  *count = 1;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  SOFTGPU_ENTER();
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  if (ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
  *device = 0;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
  SOFTGPU_ENTER();
  if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  const std::size_t n = std::min<std::size_t>(std::size_t(len) - 1, sizeof device_name - 1);
  std::memcpy(name, device_name, n);
  name[n] = '\0';
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
  SOFTGPU_ENTER();
  if (!uuid) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  std::memcpy(uuid->bytes, device_uuid, sizeof device_uuid);
  return CUDA_SUCCESS;
}

CUresult cuDeviceTotalMem_v2(std::size_t* bytes, CUdevice dev) {
  SOFTGPU_ENTER();
  if (!bytes) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  *bytes = Settings::instance().total_memory.load(std::memory_order_relaxed);
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  SOFTGPU_ENTER();
  if (!pi || attrib < 1 || attrib >= last_device_attribute) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  *pi = attribute_value(attrib);
  return CUDA_SUCCESS;
}

// There is no profiler to drive; both switches succeed so that profiling code runs unchanged.
CUresult cuProfilerStart() {
  SOFTGPU_ENTER();
  return CUDA_SUCCESS;
}

CUresult cuProfilerStop() {
  SOFTGPU_ENTER();
  return CUDA_SUCCESS;
}

}  // extern "C"
