#pragma once
// Thin result wrappers: driver initialisation, devices and primary contexts.
// Each calls one driver entry point and turns its status into a DriverResult.
#include <array>
#include <cstddef>
#include <cstdint>

#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result {

inline DriverResult<void> init() { return check(sys::cuInit(0)); }

namespace device {

inline DriverResult<CUdevice> get(int ordinal) {
  CUdevice device = 0;
  VORN_TRY(check(sys::cuDeviceGet(&device, ordinal)));
  return device;
}

inline DriverResult<int> get_count() {
  int count = 0;
  VORN_TRY(check(sys::cuDeviceGetCount(&count)));
  return count;
}

inline DriverResult<std::size_t> total_mem(CUdevice device) {
  std::size_t bytes = 0;
  VORN_TRY(check(sys::cuDeviceTotalMem_v2(&bytes, device)));
  return bytes;
}

inline DriverResult<int> get_attribute(CUdevice device, CUdevice_attribute attribute) {
  int value = 0;
  VORN_TRY(check(sys::cuDeviceGetAttribute(&value, attribute, device)));
  return value;
}

// Fills `buffer` with the device's name as the driver writes it.
inline DriverResult<void> get_name(CUdevice device, char* buffer, int length) {
  return check(sys::cuDeviceGetName(buffer, length, device));
}

inline DriverResult<CUuuid> get_uuid(CUdevice device) {
  CUuuid uuid{};
  VORN_TRY(check(sys::cuDeviceGetUuid(&uuid, device)));
  return uuid;
}

}  // namespace device

namespace primary_ctx {

inline DriverResult<CUcontext> retain(CUdevice device) {
  CUcontext context = nullptr;
  VORN_TRY(check(sys::cuDevicePrimaryCtxRetain(&context, device)));
  return context;
}

inline DriverResult<void> release(CUdevice device) { return check(sys::cuDevicePrimaryCtxRelease_v2(device)); }

}  // namespace primary_ctx

}  // namespace vorn::gpu::result
