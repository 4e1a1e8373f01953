#pragma once
// Thin result wrappers: device and host memory, sets and copies.
#include <cstddef>
#include <utility>

#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result {

inline DriverResult<CUdeviceptr> malloc_async(CUstream stream, std::size_t bytes) {
  CUdeviceptr address = 0;
  VORN_TRY(check(sys::cuMemAllocAsync(&address, bytes, stream)));
  return address;
}

inline DriverResult<CUdeviceptr> malloc_sync(std::size_t bytes) {
  CUdeviceptr address = 0;
  VORN_TRY(check(sys::cuMemAlloc_v2(&address, bytes)));
  return address;
}

inline DriverResult<CUdeviceptr> malloc_managed(std::size_t bytes, unsigned int flags) {
  CUdeviceptr address = 0;
  VORN_TRY(check(sys::cuMemAllocManaged(&address, bytes, flags)));
  return address;
}

inline DriverResult<void*> malloc_host(std::size_t bytes, unsigned int flags) {
  void* pointer = nullptr;
  VORN_TRY(check(sys::cuMemHostAlloc(&pointer, bytes, flags)));
  return pointer;
}

inline DriverResult<void> free_host(void* pointer) { return check(sys::cuMemFreeHost(pointer)); }

inline DriverResult<void> mem_advise(CUdeviceptr address, std::size_t bytes, CUmem_advise advice,
                                     CUmemLocation location) {
  return check(sys::cuMemAdvise_v2(address, bytes, advice, location));
}

inline DriverResult<void> mem_prefetch_async(CUdeviceptr address, std::size_t bytes, CUmemLocation location,
                                             CUstream stream) {
  return check(sys::cuMemPrefetchAsync_v2(address, bytes, location, 0, stream));
}

inline DriverResult<void> free_async(CUdeviceptr address, CUstream stream) {
  return check(sys::cuMemFreeAsync(address, stream));
}

inline DriverResult<void> memory_free(CUdeviceptr address) { return check(sys::cuMemFree_v2(address)); }

inline DriverResult<void> memset_d8_async(CUdeviceptr address, unsigned char value, std::size_t bytes,
                                          CUstream stream) {
  return check(sys::cuMemsetD8Async(address, value, bytes, stream));
}

inline DriverResult<void> memset_d8_sync(CUdeviceptr address, unsigned char value, std::size_t bytes) {
  return check(sys::cuMemsetD8_v2(address, value, bytes));
}

inline DriverResult<void> memcpy_dtod_async(CUdeviceptr destination, CUdeviceptr source, std::size_t bytes,
                                            CUstream stream) {
  return check(sys::cuMemcpyDtoDAsync_v2(destination, source, bytes, stream));
}

inline DriverResult<void> memcpy_dtod_sync(CUdeviceptr destination, CUdeviceptr source, std::size_t bytes) {
  return check(sys::cuMemcpyDtoD_v2(destination, source, bytes));
}

// (free bytes, total bytes) of the current context's device.
inline DriverResult<std::pair<std::size_t, std::size_t>> mem_get_info() {
  std::size_t free_bytes = 0;
  std::size_t total_bytes = 0;
  VORN_TRY(check(sys::cuMemGetInfo_v2(&free_bytes, &total_bytes)));
  return std::pair<std::size_t, std::size_t>(free_bytes, total_bytes);
}

}  // namespace vorn::gpu::result
