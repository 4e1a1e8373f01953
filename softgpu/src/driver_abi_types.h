#pragma once
// Our declarations of the remaining driver types that entry points name:
// handles as the driver's opaque pointers, enumerations as int, records the
// software GPU does not read yet as incomplete types. Layouts and values
// follow the driver's published C interface.
#include <cstdint>

#include "extra_driver_api.h"

using cuuint32_t = std::uint32_t;
using cuuint64_t = std::uint64_t;
typedef struct CUarray_st* CUarray;
typedef struct CUasyncCallbackEntry_st* CUasyncCallbackHandle;
typedef struct CUdevResourceDesc_st* CUdevResourceDesc;
typedef struct CUextSemaphore_st* CUexternalSemaphore;
typedef struct CUgraphicsResource_st* CUgraphicsResource;
typedef struct CUgreenCtx_st* CUgreenCtx;
typedef struct CUlib_st* CUlibrary;
typedef struct CUlinkState_st* CUlinkState;
typedef struct CUlogsCallbackEntry_st* CUlogsCallbackHandle;
typedef struct CUmemPoolHandle_st* CUmemoryPool;
typedef struct CUmipmappedArray_st* CUmipmappedArray;
typedef struct CUsurfref_st* CUsurfref;
typedef struct CUtexref_st* CUtexref;
typedef struct CUuserObject_st* CUuserObject;
using CUdeviceptr_v1 = unsigned int;
using CUgraphConditionalHandle = cuuint64_t;
using CUlogIterator = unsigned int;
using CUmemGenericAllocationHandle = unsigned long long;
using CUsurfObject = unsigned long long;
using CUtexObject = unsigned long long;

// Enumerations passed by value.
using CUaddress_mode = int;
using CUarray_format = int;
using CUatomicOperation = int;
using CUcoredumpSettings = int;
using CUdevResourceType = int;
using CUdevice_P2PAttribute = int;
using CUdriverProcAddressQueryResult = int;
using CUexecAffinityType = int;
using CUfilter_mode = int;
using CUflushGPUDirectRDMAWritesScope = int;
using CUflushGPUDirectRDMAWritesTarget = int;
using CUfunctionLoadingState = int;
using CUgraphExecUpdateResult = int;
using CUgraphMem_attribute = int;
using CUgraphNodeType = int;
using CUjitInputType = int;
using CUjit_option = int;
using CUkernelNodeAttrID = int;
using CUlibraryOption = int;
using CUlimit = int;
using CUmemAccess_flags = int;
using CUmemAllocationGranularity_flags = int;
using CUmemAllocationHandleType = int;
using CUmemAllocationType = int;
using CUmemPool_attribute = int;
using CUmemRangeHandleType = int;
using CUmem_range_attribute = int;
using CUmoduleLoadingMode = int;
using CUmulticastGranularity_flags = int;
using CUpointer_attribute = int;
using CUprocessState = int;
using CUsharedconfig = int;
using CUstreamAttrID = int;
using CUtensorMapDataType = int;
using CUtensorMapFloatOOBfill = int;
using CUtensorMapIm2ColWideMode = int;
using CUtensorMapInterleave = int;
using CUtensorMapL2promotion = int;
using CUtensorMapSwizzle = int;

// Records passed by address.
struct CUDA_ARRAY3D_DESCRIPTOR;
struct CUDA_ARRAY3D_DESCRIPTOR_v1;
struct CUDA_ARRAY_DESCRIPTOR;
struct CUDA_ARRAY_DESCRIPTOR_v1;
struct CUDA_ARRAY_MEMORY_REQUIREMENTS;
struct CUDA_ARRAY_SPARSE_PROPERTIES;
struct CUDA_BATCH_MEM_OP_NODE_PARAMS;
struct CUDA_EXTERNAL_MEMORY_MIPMAPPED_ARRAY_DESC;
struct CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC;
struct CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS;
struct CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS;
struct CUDA_EXT_SEM_SIGNAL_NODE_PARAMS;
struct CUDA_EXT_SEM_WAIT_NODE_PARAMS;
struct CUDA_GRAPH_INSTANTIATE_PARAMS;
struct CUDA_KERNEL_NODE_PARAMS_v1;
struct CUDA_LAUNCH_PARAMS;
struct CUDA_MEMCPY2D_v1;
struct CUDA_MEMCPY3D_BATCH_OP;
struct CUDA_MEMCPY3D_PEER;
struct CUDA_MEMCPY3D_v1;
struct CUDA_MEM_ALLOC_NODE_PARAMS;
struct CUDA_RESOURCE_DESC;
struct CUDA_RESOURCE_VIEW_DESC;
struct CUDA_TEXTURE_DESC;
struct CUarrayMapInfo;
struct CUcheckpointCheckpointArgs;
struct CUcheckpointLockArgs;
struct CUcheckpointRestoreArgs;
struct CUcheckpointUnlockArgs;
struct CUctxCreateParams;
struct CUdevResource;
struct CUdevprop;
struct CUexecAffinityParam;
struct CUgraphExecUpdateResultInfo;
struct CUgraphNodeParams;
struct CUkernelNodeAttrValue;
struct CUmemAllocationProp;
struct CUmemDecompressParams;
struct CUmemPoolPtrExportData;
struct CUmemcpyAttributes;
struct CUmulticastObjectProp;
struct CUstreamAttrValue;
struct CUstreamBatchMemOpParams;
struct CUtensorMap;

// Interprocess handles: 64 opaque bytes, passed by value.
struct CUipcMemHandle {
  char reserved[64];
};
struct CUipcEventHandle {
  char reserved[64];
};

struct CUasyncNotificationInfo;
using CUlogLevel = int;
extern "C" {
typedef void (*CUasyncCallback)(CUasyncNotificationInfo* info, void* userData, CUasyncCallbackHandle callback);
typedef void (*CUlogsCallback)(void* data, CUlogLevel logLevel, char* message, std::size_t length);
}

// Memory pools. CUmemAllocationType: 1 pinned device memory; CUmemAllocationHandleType:
// 0 none, 1 POSIX descriptor; CUmemAccess_flags: 0 none, 1 read, 3 read and write.
struct CUmemPoolProps {
  CUmemAllocationType allocType;
  CUmemAllocationHandleType handleTypes;
  CUmemLocation location;
  void* win32SecurityAttributes;
  std::size_t maxSize;
  unsigned short usage;
  unsigned char reserved[54];
};
struct CUmemAccessDesc {
  CUmemLocation location;
  CUmemAccess_flags flags;
};
