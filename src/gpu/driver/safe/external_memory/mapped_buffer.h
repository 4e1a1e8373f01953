#pragma once
// MappedBuffer: a device buffer over a byte range of an ExternalMemory, which
// it owns. Ordered on the context's legacy default stream. Move-only.
#include <cstdint>
#include <utility>

#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_event.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/external_memory/external_memory.h"

namespace vorn::gpu {

class MappedBuffer {
 public:
  MappedBuffer(ExternalMemory memory, CudaEvent event, Shared<CudaStream> stream, CUdeviceptr device_ptr,
               std::uint64_t len)
      : memory_(std::move(memory)),
        event_(std::move(event)),
        stream_(std::move(stream)),
        device_ptr_(device_ptr),
        len_(len) {}
  MappedBuffer(MappedBuffer&& other) noexcept
      : memory_(std::move(other.memory_)),
        event_(std::move(other.event_)),
        stream_(std::move(other.stream_)),
        device_ptr_(std::exchange(other.device_ptr_, 0)),
        len_(std::exchange(other.len_, 0)) {}
  MappedBuffer& operator=(MappedBuffer&&) = delete;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  // Teardown: binds, waits on the event, frees the mapping, then destroys the
  // ExternalMemory; failures go to the context.
  ~MappedBuffer();

  const ExternalMemory& memory() const { return memory_; }
  const CudaEvent& event() const { return event_; }
  const Shared<CudaStream>& stream() const { return stream_; }
  // A reference: a launch passes the field's address as the kernel parameter.
  const CUdeviceptr& device_ptr() const { return device_ptr_; }
  std::uint64_t len() const { return len_; }

 private:
  ExternalMemory memory_;
  CudaEvent event_;
  Shared<CudaStream> stream_;
  CUdeviceptr device_ptr_ = 0;
  std::uint64_t len_ = 0;
};

}  // namespace vorn::gpu
