#pragma once
// Our declarations of the driver entry points and types the software GPU
// exports beyond those the GPU layer binds (gpu/driver/sys/driver_api.h).
// Layouts and values follow the driver's published C interface.
#include "gpu/driver/sys/driver_api.h"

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

extern "C" {
CUresult cuMemsetD16_v2(CUdeviceptr dstDevice, unsigned short us, std::size_t N);
CUresult cuMemsetD32_v2(CUdeviceptr dstDevice, unsigned int ui, std::size_t N);
CUresult cuMemsetD16Async(CUdeviceptr dstDevice, unsigned short us, std::size_t N, CUstream hStream);
CUresult cuMemsetD32Async(CUdeviceptr dstDevice, unsigned int ui, std::size_t N, CUstream hStream);
CUresult cuMemcpy(CUdeviceptr dst, CUdeviceptr src, std::size_t ByteCount);
CUresult cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, std::size_t ByteCount, CUstream hStream);
CUresult cuStreamAddCallback(CUstream hStream, CUstreamCallback callback, void* userData, unsigned int flags);
CUresult cuStreamGetFlags(CUstream hStream, unsigned int* flags);
CUresult cuStreamGetPriority(CUstream hStream, int* priority);
CUresult cuStreamGetCtx(CUstream hStream, CUcontext* pctx);
CUresult cuEventRecordWithFlags(CUevent hEvent, CUstream hStream, unsigned int flags);
CUresult cuStreamGetCaptureInfo(CUstream hStream, CUstreamCaptureStatus* captureStatus_out, uint64_t* id_out);
CUresult cuStreamGetCaptureInfo_v2(CUstream hStream, CUstreamCaptureStatus* captureStatus_out, uint64_t* id_out,
                                   CUgraph* graph_out, const CUgraphNode** dependencies_out,
                                   std::size_t* numDependencies_out);
struct CUgraphEdgeData;
CUresult cuStreamGetCaptureInfo_v3(CUstream hStream, CUstreamCaptureStatus* captureStatus_out, uint64_t* id_out,
                                   CUgraph* graph_out, const CUgraphNode** dependencies_out,
                                   const CUgraphEdgeData** edgeData_out, std::size_t* numDependencies_out);
}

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

extern "C" {
CUresult cuMemcpy3D_v2(const CUDA_MEMCPY3D* pCopy);
CUresult cuMemcpy3DAsync_v2(const CUDA_MEMCPY3D* pCopy, CUstream hStream);
}

extern "C" {
CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* pCopy);
CUresult cuMemcpy2DUnaligned_v2(const CUDA_MEMCPY2D* pCopy);
CUresult cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* pCopy, CUstream hStream);
}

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

extern "C" {
CUresult cuMemcpyPeer(CUdeviceptr dstDevice, CUcontext dstContext, CUdeviceptr srcDevice, CUcontext srcContext,
                      std::size_t ByteCount);
CUresult cuMemcpyPeerAsync(CUdeviceptr dstDevice, CUcontext dstContext, CUdeviceptr srcDevice, CUcontext srcContext,
                           std::size_t ByteCount, CUstream hStream);
CUresult cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams, void** extra);
}
