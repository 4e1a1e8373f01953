#pragma once
// Our declarations of the driver types the software GPU's entry points name
// beyond those of cuda_abi/driver_types.h; the entry points themselves are
// declared from entry_points.table (the generated entry_points.h). Layouts
// and values follow the driver's published C interface.
#include "cuda_abi/driver_types.h"

extern "C" {
typedef void (*CUstreamCallback)(CUstream hStream, CUresult status, void* userData);
}

enum CUpointer_attribute_values : int {
  pointer_attribute_context = 1,
  pointer_attribute_memory_type = 2,
  pointer_attribute_device_pointer = 3,
  pointer_attribute_host_pointer = 4,
  pointer_attribute_sync_memops = 6,
  pointer_attribute_buffer_id = 7,
  pointer_attribute_is_managed = 8,
  pointer_attribute_device_ordinal = 9,
  pointer_attribute_range_start_addr = 11,
  pointer_attribute_range_size = 12,
  pointer_attribute_mapped = 13,
};

// CUmemorytype
inline constexpr unsigned int kMemoryTypeHost = 1, kMemoryTypeDevice = 2, kMemoryTypeUnified = 4;

struct CUgraphEdgeData;

// Pitched copies. CUmemorytype: 1 host, 2 device, 3 array, 4 unified.
struct CUDA_MEMCPY2D {
  std::size_t srcXInBytes, srcY;
  unsigned int srcMemoryType;
  const void* srcHost;
  CUdeviceptr srcDevice;
  void* srcArray;
  std::size_t srcPitch;
  std::size_t dstXInBytes, dstY;
  unsigned int dstMemoryType;
  void* dstHost;
  CUdeviceptr dstDevice;
  void* dstArray;
  std::size_t dstPitch;
  std::size_t WidthInBytes, Height;
};

struct CUDA_MEMCPY3D {
  std::size_t srcXInBytes, srcY, srcZ, srcLOD;
  unsigned int srcMemoryType;
  const void* srcHost;
  CUdeviceptr srcDevice;
  void* srcArray;
  void* reserved0;
  std::size_t srcPitch, srcHeight;
  std::size_t dstXInBytes, dstY, dstZ, dstLOD;
  unsigned int dstMemoryType;
  void* dstHost;
  CUdeviceptr dstDevice;
  void* dstArray;
  void* reserved1;
  std::size_t dstPitch, dstHeight;
  std::size_t WidthInBytes, Height, Depth;
};

// Explicit graph construction.
typedef struct CUkern_st* CUkernel;

struct CUDA_KERNEL_NODE_PARAMS {
  CUfunction func;
  unsigned int gridDimX, gridDimY, gridDimZ;
  unsigned int blockDimX, blockDimY, blockDimZ;
  unsigned int sharedMemBytes;
  void** kernelParams;
  void** extra;
  CUkernel kern;
  CUcontext ctx;
};

struct CUDA_MEMSET_NODE_PARAMS {
  CUdeviceptr dst;
  std::size_t pitch;
  unsigned int value, elementSize;
  std::size_t width, height;
};

struct CUDA_HOST_NODE_PARAMS {
  CUhostFn fn;
  void* userData;
};

// Ports and type of a graph edge; 0 everywhere is the default edge.
struct CUgraphEdgeData {
  unsigned char from_port, to_port, type, reserved[5];
};

// Extensible launches: attributes of 8 + 64 bytes.
struct CUlaunchAttribute {
  int id;
  char pad[4];
  union {
    char bytes[64];
    int cooperative;
    unsigned int cluster_dim[3];
  } value;
};
