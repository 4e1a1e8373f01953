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

inline DriverResult<void> free_async(CUdeviceptr address, CUstream stream) {
  return check(sys::cuMemFreeAsync(address, stream));
}

inline DriverResult<void> memory_free(CUdeviceptr address) { return check(sys::cuMemFree_v2(address)); }

inline DriverResult<void> memset_d8_async(CUdeviceptr address, unsigned char value, std::size_t bytes,
                                          CUstream stream) {
  return check(sys::cuMemsetD8Async(address, value, bytes, stream));
}

inline DriverResult<void> memcpy_htod_async(CUdeviceptr destination, const void* source, std::size_t bytes,
                                            CUstream stream) {
  return check(sys::cuMemcpyHtoDAsync_v2(destination, source, bytes, stream));
}

inline DriverResult<void> memcpy_dtoh_async(void* destination, CUdeviceptr source, std::size_t bytes, CUstream stream) {
  return check(sys::cuMemcpyDtoHAsync_v2(destination, source, bytes, stream));
}

}  // namespace vorn::gpu::result
