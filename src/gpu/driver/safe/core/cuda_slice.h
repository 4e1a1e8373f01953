#pragma once
// CudaSlice<T>: a typed device buffer owned by the stream it was made on.
// Fields in the shared memory order; move-only; the destructor is the release.
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/fatal.h"
#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_event.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/core/device_buffer.h"

namespace vorn::gpu {

template <class T>
class CudaSlice {
  static_assert(std::is_trivially_copyable_v<T>, "device buffers hold plain values");

 public:
  CudaSlice(Shared<CudaStream> stream, CUdeviceptr device_ptr, std::uint64_t len, std::optional<CudaEvent> read_event,
            std::optional<CudaEvent> write_event)
      : stream(std::move(stream)),
        device_ptr(device_ptr),
        len(len),
        read_event(std::move(read_event)),
        write_event(std::move(write_event)) {}
  CudaSlice(CudaSlice&& other) noexcept
      : stream(std::move(other.stream)),
        device_ptr(std::exchange(other.device_ptr, 0)),
        len(std::exchange(other.len, 0)),
        read_event(std::exchange(other.read_event, std::nullopt)),
        write_event(std::exchange(other.write_event, std::nullopt)) {}
  CudaSlice& operator=(CudaSlice&& other) noexcept {
    if (this != &other) {
      release();
      stream = std::move(other.stream);
      device_ptr = std::exchange(other.device_ptr, 0);
      len = std::exchange(other.len, 0);
      read_event = std::exchange(other.read_event, std::nullopt);
      write_event = std::exchange(other.write_event, std::nullopt);
    }
    return *this;
  }
  CudaSlice(const CudaSlice&) = delete;
  CudaSlice& operator=(const CudaSlice&) = delete;
  ~CudaSlice() { release(); }

  std::uint64_t num_bytes() const { return len * sizeof(T); }

  Shared<CudaStream> stream;
  CUdeviceptr device_ptr = 0;
  std::uint64_t len = 0;
  std::optional<CudaEvent> read_event;
  std::optional<CudaEvent> write_event;

 private:
  void release() {
    if (stream) device_buffer::release(stream, device_ptr, num_bytes(), read_event, write_event);
  }
};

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
  VORN_TRY(device_buffer::fill_zero(*this, buffer.device_ptr, buffer.num_bytes(), buffer.read_event,
                                    buffer.write_event));
  return buffer;
}

template <class T>
DriverResult<CudaSlice<T>> CudaStream::memcpy_stod(std::span<const T> host) {
  VORN_TRY_ASSIGN(CudaSlice<T> buffer, alloc<T>(host.size()));
  if (buffer.len < host.size()) fatal("assertion failed: dst.len() >= src.len()");
  VORN_TRY(device_buffer::copy_from_host(*this, buffer.device_ptr, host.data(), host.size_bytes(), buffer.read_event,
                                         buffer.write_event));
  return buffer;
}

template <class T>
DriverResult<std::vector<T>> CudaStream::memcpy_dtov(const CudaSlice<T>& source) {
  std::vector<T> host(source.len);
  VORN_TRY(device_buffer::copy_to_host(*this, host.data(), source.device_ptr, source.num_bytes(), source.read_event,
                                       source.write_event));
  return host;
}

}  // namespace vorn::gpu
