// Initialisation, the one device, the driver version and the profiler switch.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "block_pool.h"
#include "call_gate.h"
#include "entry_points.h"
#include "memory_registry.h"
#include "settings.h"

using namespace softgpu;

namespace {

constexpr char kDeviceName[] = "Vorn Software GPU";
// Fixed, so that the device has the same identity in every process.
constexpr unsigned char kDeviceUuid[16] = {0x76, 0x6f, 0x72, 0x6e, 0x2d, 0x73, 0x67, 0x70,
                                           0x75, 0x00, 0x4e, 0x11, 0x9a, 0x3c, 0x5e, 0x01};
constexpr int kLastDeviceAttribute = 148;

bool valid_device(CUdevice dev) { return dev == 0; }

// The answers of a compute capability 8.6 device (the GA10x generation)
// with one multiprocessor per CPU core.
int attribute_value(CUdevice_attribute attribute) {
  const int cores = int(Settings::core_count());
  switch (attribute) {
    case 1: return 1024;         // max threads per block
    case 2: return 1024;         // max block dim x
    case 3: return 1024;         // max block dim y
    case 4: return 64;           // max block dim z
    case 5: return 2147483647;   // max grid dim x
    case 6: return 65535;        // max grid dim y
    case 7: return 65535;        // max grid dim z
    case 8: return 49152;        // shared memory per block
    case 9: return 65536;        // constant memory
    case 10: return 32;          // warp size
    case 11: return 2147483647;  // max pitch
    case 12: return 65536;       // registers per block
    case 13: return 1695000;     // clock rate (kHz)
    case 14: return 512;         // texture alignment
    case 15: return 1;           // copy and execute overlap
    case 16: return cores;       // multiprocessors
    case 17: return 0;           // kernel run time limit
    case 18: return 0;           // integrated: a discrete device of its own memory
    case 19: return 1;           // can map host memory
    case 20: return 0;           // compute mode: default
    case 30: return 512;         // surface alignment
    case 31: return 1;           // concurrent kernels
    case 33: return 1;           // PCI bus
    case 34: return 0;           // PCI device
    case 36: return 9751000;     // memory clock rate (kHz)
    case 37: return 384;         // global memory bus width (bits)
    case 38: return 6 << 20;     // L2 cache size
    case 39: return 1536;        // threads per multiprocessor
    case 40: return 2;           // async engines
    case 41: return 1;           // unified addressing
    case 50: return 0;           // PCI domain
    case 51: return 32;          // texture pitch alignment
    case 75: return 8;           // compute capability major
    case 76: return 6;           // compute capability minor
    case 78: return 1;           // stream priorities (accepted, all run alike)
    case 79: return 1;           // global L1 cache
    case 80: return 1;           // local L1 cache
    case 81: return 102400;      // shared memory per multiprocessor
    case 82: return 65536;       // registers per multiprocessor
    case 83: return 1;           // managed memory
    case 86: return 1;           // host native atomics
    case 87: return 32;          // single to double precision performance ratio
    case 88: return 1;           // pageable memory access
    case 89: return 1;           // concurrent managed access
    case 91: return 1;           // host pointer usable for registered memory
    case 97: return 101376;      // opt-in shared memory per block
    case 99: return 1;           // host register
    case 101: return 1;          // direct managed memory access from host
    case 106: return 16;         // blocks per multiprocessor
    case 108: return 4 << 20;    // max persisting L2 cache size
    case 109: return 134213632;  // max access policy window
    case 111: return 1024;       // reserved shared memory per block
    case CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED:
      return Settings::instance().memory_pools.load(std::memory_order_relaxed) ? 1 : 0;
    case 119: return 0;  // memory pool handle types: none, pool memory is not shared between processes
    case 126: return 1;  // memory sync domains
    default: return 0;
  }
}

// The device's PCI address, as the driver spells it.
constexpr char kPciBusId[] = "0000:01:00.0";

// A text of the device into a caller's buffer of `len` bytes, cut to fit and NUL-terminated.
template <std::size_t size>
CUresult copy_device_text(char* out, int len, CUdevice dev, const char (&text)[size]) {
  if (!out || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  const std::size_t n = std::min<std::size_t>(std::size_t(len) - 1, size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

CUresult cuInit(unsigned int Flags) {
  SOFTGPU_ENTER_ANYTIME();
  if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
  if (forked_from_initialized_driver()) return CUDA_ERROR_NOT_INITIALIZED;  // cannot start again in a fork
  if (!Settings::instance().refusal.empty()) return CUDA_ERROR_INVALID_VALUE;
  // The threads the setting asks for start now, so that a count the system
  // cannot start is refused by name rather than failing a launch.
  const unsigned wanted = Settings::instance().threads.load(std::memory_order_relaxed);
  if (const unsigned started = BlockPool::instance().threads(); started < wanted) {
    std::fprintf(stderr, "softgpu: SOFTGPU_THREADS=\"%u\" is refused: the system started only %u threads\n", wanted,
                 started);
    return CUDA_ERROR_INVALID_VALUE;
  }
  mark_driver_initialized();
  return CUDA_SUCCESS;
}

CUresult cuDriverGetVersion(int* driverVersion) {
  SOFTGPU_ENTER_ANYTIME();
  if (!driverVersion) return CUDA_ERROR_INVALID_VALUE;
  *driverVersion = SOFTGPU_DRIVER_VERSION;  // the toolkit's version, taken at build time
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
  return copy_device_text(name, len, dev, kDeviceName);
}

CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
  SOFTGPU_ENTER();
  if (!uuid) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev)) return CUDA_ERROR_INVALID_DEVICE;
  std::memcpy(uuid->bytes, kDeviceUuid, sizeof kDeviceUuid);
  return CUDA_SUCCESS;
}

// The same identity: the device is never a partition of another.
CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice dev) { return cuDeviceGetUuid(uuid, dev); }

CUresult cuDeviceGetPCIBusId(char* pciBusId, int len, CUdevice dev) {
  SOFTGPU_ENTER();
  return copy_device_text(pciBusId, len, dev, kPciBusId);
}

CUresult cuDeviceGetByPCIBusId(CUdevice* dev, const char* pciBusId) {
  SOFTGPU_ENTER();
  if (!dev || !pciBusId) return CUDA_ERROR_INVALID_VALUE;
  // Accepted with or without the domain, as the driver does.
  if (std::strcmp(pciBusId, kPciBusId) != 0 && std::strcmp(pciBusId, kPciBusId + 5) != 0)
    return CUDA_ERROR_INVALID_DEVICE;
  *dev = 0;
  return CUDA_SUCCESS;
}

// One device: no peer to reach.
CUresult cuDeviceCanAccessPeer(int* canAccessPeer, CUdevice dev, CUdevice peerDev) {
  SOFTGPU_ENTER();
  if (!canAccessPeer) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(dev) || !valid_device(peerDev)) return CUDA_ERROR_INVALID_DEVICE;
  *canAccessPeer = 0;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetP2PAttribute(int* value, int attrib, CUdevice srcDevice, CUdevice dstDevice) {
  SOFTGPU_ENTER();
  if (!value || attrib < 1 || attrib > 5) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device(srcDevice) || !valid_device(dstDevice)) return CUDA_ERROR_INVALID_DEVICE;
  if (srcDevice == dstDevice) return CUDA_ERROR_INVALID_DEVICE;  // a device is not its own peer
  *value = 0;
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
  if (!pi || attrib < 1 || attrib >= kLastDeviceAttribute) return CUDA_ERROR_INVALID_VALUE;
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
