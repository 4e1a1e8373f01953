#pragma once
// CudaSlice<T>: a typed device buffer owned by the stream it was made on.
// Fields in the shared memory order, all private so the layout stays
// standard; move-only; the destructor is the release. Streams make them
// (stream_buffers.h).
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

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
      : stream_(std::move(stream)),
        device_ptr_(device_ptr),
        len_(len),
        read_event_(std::move(read_event)),
        write_event_(std::move(write_event)) {}
  CudaSlice(CudaSlice&& other) noexcept
      : stream_(std::move(other.stream_)),
        device_ptr_(std::exchange(other.device_ptr_, 0)),
        len_(std::exchange(other.len_, 0)),
        read_event_(std::exchange(other.read_event_, std::nullopt)),
        write_event_(std::exchange(other.write_event_, std::nullopt)) {}
  CudaSlice& operator=(CudaSlice&& other) noexcept {
    if (this != &other) {
      release();
      stream_ = std::move(other.stream_);
      device_ptr_ = std::exchange(other.device_ptr_, 0);
      len_ = std::exchange(other.len_, 0);
      read_event_ = std::exchange(other.read_event_, std::nullopt);
      write_event_ = std::exchange(other.write_event_, std::nullopt);
    }
    return *this;
  }
  CudaSlice(const CudaSlice&) = delete;
  CudaSlice& operator=(const CudaSlice&) = delete;
  ~CudaSlice() { release(); }

  const Shared<CudaStream>& stream() const { return stream_; }
  // A reference: a launch passes the field's address as the kernel parameter.
  const CUdeviceptr& device_ptr() const { return device_ptr_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t num_bytes() const { return len_ * sizeof(T); }
  const std::optional<CudaEvent>& read_event() const { return read_event_; }
  const std::optional<CudaEvent>& write_event() const { return write_event_; }

 private:
  void release() {
    if (stream_) device_buffer::release(stream_, device_ptr_, num_bytes(), read_event_, write_event_);
  }

  Shared<CudaStream> stream_;
  CUdeviceptr device_ptr_ = 0;
  std::uint64_t len_ = 0;
  std::optional<CudaEvent> read_event_;
  std::optional<CudaEvent> write_event_;
};
// Host and plug-in share this layout.
static_assert(std::is_standard_layout_v<CudaSlice<float>>);

}  // namespace vorn::gpu
