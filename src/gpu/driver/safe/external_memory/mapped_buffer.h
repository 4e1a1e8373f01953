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
      : memory(std::move(memory)), event(std::move(event)), stream(std::move(stream)), device_ptr(device_ptr), len(len) {}
  MappedBuffer(MappedBuffer&& other) noexcept
      : memory(std::move(other.memory)),
        event(std::move(other.event)),
        stream(std::move(other.stream)),
        device_ptr(std::exchange(other.device_ptr, 0)),
        len(std::exchange(other.len, 0)) {}
  MappedBuffer& operator=(MappedBuffer&&) = delete;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  // Teardown: binds, waits on the event, frees the mapping, then destroys the
  // ExternalMemory; failures go to the context.
  ~MappedBuffer();

  ExternalMemory memory;
  CudaEvent event;
  Shared<CudaStream> stream;
  CUdeviceptr device_ptr = 0;
  std::uint64_t len = 0;
};

}  // namespace vorn::gpu
