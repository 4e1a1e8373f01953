#pragma once
// CudaStream's typed buffer operations: allocation, zeroed allocation and the
// copies between host and device. Sizes are computed here; the untyped work
// is device_buffer's.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/fatal.h"
#include "gpu/driver/safe/core/cuda_slice.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/core/device_buffer.h"

namespace vorn::gpu {

template <class T>
DriverResult<CudaSlice<T>> CudaStream::alloc(std::uint64_t count) {
  VORN_TRY_ASSIGN(std::uint64_t bytes, device_buffer::byte_size(count, sizeof(T)));
  VORN_TRY_ASSIGN(device_buffer::Allocation made, device_buffer::allocate(*this, bytes));
  return CudaSlice<T>(std::move(made.stream), made.device_ptr, count, std::move(made.read_event),
                      std::move(made.write_event));
}

template <class T>
DriverResult<CudaSlice<T>> CudaStream::alloc_zeros(std::uint64_t count) {
  VORN_TRY_ASSIGN(CudaSlice<T> buffer, alloc<T>(count));
  VORN_TRY(device_buffer::fill_zero(*this, buffer.device_ptr(), buffer.num_bytes(), buffer.read_event(),
                                    buffer.write_event()));
  return buffer;
}

template <class T>
DriverResult<CudaSlice<T>> CudaStream::memcpy_stod(std::span<const T> host) {
  VORN_TRY_ASSIGN(CudaSlice<T> buffer, alloc<T>(host.size()));
  if (buffer.len() < host.size()) fatal("assertion failed: dst.len() >= src.len()");
  VORN_TRY(device_buffer::copy_from_host(*this, buffer.device_ptr(), host.data(), host.size_bytes(),
                                         buffer.read_event(), buffer.write_event()));
  return buffer;
}

template <class T>
DriverResult<void> CudaStream::memcpy_dtoh(const CudaSlice<T>& source, std::span<T> host) {
  if (host.size() < source.len()) fatal("assertion failed: dst.len() >= src.len()");
  return device_buffer::copy_to_host(*this, host.data(), source.device_ptr(), source.num_bytes(), source.read_event(),
                                     source.write_event());
}

template <class T>
DriverResult<std::vector<T>> CudaStream::memcpy_dtov(const CudaSlice<T>& source) {
  std::vector<T> host(source.len());
  VORN_TRY(memcpy_dtoh(source, std::span<T>(host)));
  return host;
}

}  // namespace vorn::gpu
