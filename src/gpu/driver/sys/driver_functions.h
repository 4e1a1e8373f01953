#pragma once
// The driver functions this project binds, in the function-list form of
// gpu/lib/bound_table.h, in ascending byte order of their names (the order in
// which the table binds them). Signatures as the driver API publishes them.
#include "cuda_abi/driver_types.h"

// clang-format off
#define VORN_DRIVER_FUNCTIONS(X) \
  X(CUresult, cuCtxGetCurrent, (CUcontext* pctx), (pctx)) \
  X(CUresult, cuCtxGetDevice, (CUdevice* device), (device)) \
  X(CUresult, cuCtxSetCurrent, (CUcontext ctx), (ctx)) \
  X(CUresult, cuCtxSetFlags, (unsigned int flags), (flags)) \
  X(CUresult, cuCtxSynchronize, (), ()) \
  X(CUresult, cuDestroyExternalMemory, (CUexternalMemory extMem), (extMem)) \
  X(CUresult, cuDeviceGet, (CUdevice* device, int ordinal), (device, ordinal)) \
  X(CUresult, cuDeviceGetAttribute, (int* pi, CUdevice_attribute attrib, CUdevice dev), (pi, attrib, dev)) \
  X(CUresult, cuDeviceGetCount, (int* count), (count)) \
  X(CUresult, cuDeviceGetName, (char* name, int len, CUdevice dev), (name, len, dev)) \
  X(CUresult, cuDeviceGetUuid, (CUuuid* uuid, CUdevice dev), (uuid, dev)) \
  X(CUresult, cuDevicePrimaryCtxRelease_v2, (CUdevice dev), (dev)) \
  X(CUresult, cuDevicePrimaryCtxRetain, (CUcontext* pctx, CUdevice dev), (pctx, dev)) \
  X(CUresult, cuDeviceTotalMem_v2, (std::size_t* bytes, CUdevice dev), (bytes, dev)) \
  X(CUresult, cuDriverGetVersion, (int* driverVersion), (driverVersion)) \
  X(CUresult, cuEventCreate, (CUevent* phEvent, unsigned int Flags), (phEvent, Flags)) \
  X(CUresult, cuEventDestroy_v2, (CUevent hEvent), (hEvent)) \
  X(CUresult, cuEventElapsedTime, (float* pMilliseconds, CUevent hStart, CUevent hEnd), (pMilliseconds, hStart, hEnd)) \
  X(CUresult, cuEventQuery, (CUevent hEvent), (hEvent)) \
  X(CUresult, cuEventRecord, (CUevent hEvent, CUstream hStream), (hEvent, hStream)) \
  X(CUresult, cuEventSynchronize, (CUevent hEvent), (hEvent)) \
  X(CUresult, cuExternalMemoryGetMappedBuffer, (CUdeviceptr* devPtr, CUexternalMemory extMem, const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* bufferDesc), (devPtr, extMem, bufferDesc)) \
  X(CUresult, cuFuncGetAttribute, (int* pi, CUfunction_attribute attrib, CUfunction hfunc), (pi, attrib, hfunc)) \
  X(CUresult, cuFuncSetAttribute, (CUfunction hfunc, CUfunction_attribute attrib, int value), (hfunc, attrib, value)) \
  X(CUresult, cuFuncSetCacheConfig, (CUfunction hfunc, CUfunc_cache config), (hfunc, config)) \
  X(CUresult, cuGetErrorName, (CUresult error, const char** pStr), (error, pStr)) \
  X(CUresult, cuGetErrorString, (CUresult error, const char** pStr), (error, pStr)) \
  X(CUresult, cuGraphDestroy, (CUgraph hGraph), (hGraph)) \
  X(CUresult, cuGraphExecDestroy, (CUgraphExec hGraphExec), (hGraphExec)) \
  X(CUresult, cuGraphGetNodes, (CUgraph hGraph, CUgraphNode* nodes, std::size_t* numNodes), (hGraph, nodes, numNodes)) \
  X(CUresult, cuGraphInstantiateWithFlags, (CUgraphExec* phGraphExec, CUgraph hGraph, unsigned long long flags), (phGraphExec, hGraph, flags)) \
  X(CUresult, cuGraphLaunch, (CUgraphExec hGraphExec, CUstream hStream), (hGraphExec, hStream)) \
  X(CUresult, cuImportExternalMemory, (CUexternalMemory* extMem_out, const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* memHandleDesc), (extMem_out, memHandleDesc)) \
  X(CUresult, cuInit, (unsigned int Flags), (Flags)) \
  X(CUresult, cuLaunchHostFunc, (CUstream hStream, CUhostFn fn, void* userData), (hStream, fn, userData)) \
  X(CUresult, cuLaunchKernel, (CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ, unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ, unsigned int sharedMemBytes, CUstream hStream, void** kernelParams, void** extra), (f, gridDimX, gridDimY, gridDimZ, blockDimX, blockDimY, blockDimZ, sharedMemBytes, hStream, kernelParams, extra)) \
  X(CUresult, cuMemAdvise_v2, (CUdeviceptr devPtr, std::size_t count, CUmem_advise advice, CUmemLocation location), (devPtr, count, advice, location)) \
  X(CUresult, cuMemAllocAsync, (CUdeviceptr* dptr, std::size_t bytesize, CUstream hStream), (dptr, bytesize, hStream)) \
  X(CUresult, cuMemAllocManaged, (CUdeviceptr* dptr, std::size_t bytesize, unsigned int flags), (dptr, bytesize, flags)) \
  X(CUresult, cuMemAlloc_v2, (CUdeviceptr* dptr, std::size_t bytesize), (dptr, bytesize)) \
  X(CUresult, cuMemFreeAsync, (CUdeviceptr dptr, CUstream hStream), (dptr, hStream)) \
  X(CUresult, cuMemFreeHost, (void* p), (p)) \
  X(CUresult, cuMemFree_v2, (CUdeviceptr dptr), (dptr)) \
  X(CUresult, cuMemGetInfo_v2, (std::size_t* free, std::size_t* total), (free, total)) \
  X(CUresult, cuMemHostAlloc, (void** pp, std::size_t bytesize, unsigned int Flags), (pp, bytesize, Flags)) \
  X(CUresult, cuMemPrefetchAsync_v2, (CUdeviceptr devPtr, std::size_t count, CUmemLocation location, unsigned int flags, CUstream hStream), (devPtr, count, location, flags, hStream)) \
  X(CUresult, cuMemcpyDtoDAsync_v2, (CUdeviceptr dstDevice, CUdeviceptr srcDevice, std::size_t ByteCount, CUstream hStream), (dstDevice, srcDevice, ByteCount, hStream)) \
  X(CUresult, cuMemcpyDtoD_v2, (CUdeviceptr dstDevice, CUdeviceptr srcDevice, std::size_t ByteCount), (dstDevice, srcDevice, ByteCount)) \
  X(CUresult, cuMemcpyDtoHAsync_v2, (void* dstHost, CUdeviceptr srcDevice, std::size_t ByteCount, CUstream hStream), (dstHost, srcDevice, ByteCount, hStream)) \
  X(CUresult, cuMemcpyDtoH_v2, (void* dstHost, CUdeviceptr srcDevice, std::size_t ByteCount), (dstHost, srcDevice, ByteCount)) \
  X(CUresult, cuMemcpyHtoDAsync_v2, (CUdeviceptr dstDevice, const void* srcHost, std::size_t ByteCount, CUstream hStream), (dstDevice, srcHost, ByteCount, hStream)) \
  X(CUresult, cuMemcpyHtoD_v2, (CUdeviceptr dstDevice, const void* srcHost, std::size_t ByteCount), (dstDevice, srcHost, ByteCount)) \
  X(CUresult, cuMemsetD8Async, (CUdeviceptr dstDevice, unsigned char uc, std::size_t N, CUstream hStream), (dstDevice, uc, N, hStream)) \
  X(CUresult, cuMemsetD8_v2, (CUdeviceptr dstDevice, unsigned char uc, std::size_t N), (dstDevice, uc, N)) \
  X(CUresult, cuModuleGetFunction, (CUfunction* hfunc, CUmodule hmod, const char* name), (hfunc, hmod, name)) \
  X(CUresult, cuModuleGetGlobal_v2, (CUdeviceptr* dptr, std::size_t* bytes, CUmodule hmod, const char* name), (dptr, bytes, hmod, name)) \
  X(CUresult, cuModuleLoad, (CUmodule* module, const char* fname), (module, fname)) \
  X(CUresult, cuModuleLoadData, (CUmodule* module, const void* image), (module, image)) \
  X(CUresult, cuModuleUnload, (CUmodule hmod), (hmod)) \
  X(CUresult, cuOccupancyAvailableDynamicSMemPerBlock, (std::size_t* dynamicSmemSize, CUfunction func, int numBlocks, int blockSize), (dynamicSmemSize, func, numBlocks, blockSize)) \
  X(CUresult, cuOccupancyMaxActiveBlocksPerMultiprocessor, (int* numBlocks, CUfunction func, int blockSize, std::size_t dynamicSMemSize), (numBlocks, func, blockSize, dynamicSMemSize)) \
  X(CUresult, cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags, (int* numBlocks, CUfunction func, int blockSize, std::size_t dynamicSMemSize, unsigned int flags), (numBlocks, func, blockSize, dynamicSMemSize, flags)) \
  X(CUresult, cuOccupancyMaxActiveClusters, (int* numClusters, CUfunction func, const CUlaunchConfig* config), (numClusters, func, config)) \
  X(CUresult, cuOccupancyMaxPotentialBlockSize, (int* minGridSize, int* blockSize, CUfunction func, CUoccupancyB2DSize blockSizeToDynamicSMemSize, std::size_t dynamicSMemSize, int blockSizeLimit), (minGridSize, blockSize, func, blockSizeToDynamicSMemSize, dynamicSMemSize, blockSizeLimit)) \
  X(CUresult, cuOccupancyMaxPotentialBlockSizeWithFlags, (int* minGridSize, int* blockSize, CUfunction func, CUoccupancyB2DSize blockSizeToDynamicSMemSize, std::size_t dynamicSMemSize, int blockSizeLimit, unsigned int flags), (minGridSize, blockSize, func, blockSizeToDynamicSMemSize, dynamicSMemSize, blockSizeLimit, flags)) \
  X(CUresult, cuOccupancyMaxPotentialClusterSize, (int* clusterSize, CUfunction func, const CUlaunchConfig* config), (clusterSize, func, config)) \
  X(CUresult, cuProfilerStart, (), ()) \
  X(CUresult, cuProfilerStop, (), ()) \
  X(CUresult, cuStreamAttachMemAsync, (CUstream hStream, CUdeviceptr dptr, std::size_t length, unsigned int flags), (hStream, dptr, length, flags)) \
  X(CUresult, cuStreamBeginCapture_v2, (CUstream hStream, CUstreamCaptureMode mode), (hStream, mode)) \
  X(CUresult, cuStreamCreate, (CUstream* phStream, unsigned int Flags), (phStream, Flags)) \
  X(CUresult, cuStreamDestroy_v2, (CUstream hStream), (hStream)) \
  X(CUresult, cuStreamEndCapture, (CUstream hStream, CUgraph* phGraph), (hStream, phGraph)) \
  X(CUresult, cuStreamIsCapturing, (CUstream hStream, CUstreamCaptureStatus* captureStatus), (hStream, captureStatus)) \
  X(CUresult, cuStreamQuery, (CUstream hStream), (hStream)) \
  X(CUresult, cuStreamSynchronize, (CUstream hStream), (hStream)) \
  X(CUresult, cuStreamWaitEvent, (CUstream hStream, CUevent hEvent, unsigned int Flags), (hStream, hEvent, Flags))
// clang-format on
