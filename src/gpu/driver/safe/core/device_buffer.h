#pragma once
// The untyped work behind CudaSlice<T>: allocation with its budget test and
// accounting, the access discipline's waits and records, and the release.
// The typed templates in cuda_slice.h only compute sizes and forward here.
#include <cstdint>
#include <optional>

#include "common/shared_handle.h"
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/safe/core/cuda_event.h"

namespace vorn::gpu {

class CudaStream;

namespace device_buffer {

// `count` elements of `element_size` bytes, or an error when that overflows.
DriverResult<std::uint64_t> byte_size(std::uint64_t count, std::uint64_t element_size);

struct Allocation {
  Shared<CudaStream> stream;
  CUdeviceptr device_ptr = 0;
  std::optional<CudaEvent> read_event;
  std::optional<CudaEvent> write_event;
};

// Budget test, bind, driver allocation, accounting, then the two events when
// event tracking is on. Nothing stays allocated or counted on failure.
DriverResult<Allocation> allocate(CudaStream& stream, std::uint64_t bytes);

// Before a read / write on `stream` (multi-stream mode only); failing waits go
// to the context's pending-error slot.
void wait_before_read(CudaStream& stream, const std::optional<CudaEvent>& write_event);
void wait_before_write(CudaStream& stream, const std::optional<CudaEvent>& read_event,
                       const std::optional<CudaEvent>& write_event);

// Write access around a byte set of the whole buffer.
DriverResult<void> fill_zero(CudaStream& stream, CUdeviceptr device_ptr, std::uint64_t bytes,
                             const std::optional<CudaEvent>& read_event, const std::optional<CudaEvent>& write_event);
// Write access around a host-to-device copy.
DriverResult<void> copy_from_host(CudaStream& stream, CUdeviceptr device_ptr, const void* host, std::uint64_t bytes,
                                  const std::optional<CudaEvent>& read_event,
                                  const std::optional<CudaEvent>& write_event);
// Read access around a device-to-host copy on `stream`.
DriverResult<void> copy_to_host(CudaStream& stream, void* host, CUdeviceptr device_ptr, std::uint64_t bytes,
                                const std::optional<CudaEvent>& read_event,
                                const std::optional<CudaEvent>& write_event);

// The teardown: waits on both events, stream-ordered free, accounting, then
// destroys the events and drops the stream reference.
void release(Shared<CudaStream>& stream, CUdeviceptr device_ptr, std::uint64_t bytes,
             std::optional<CudaEvent>& read_event, std::optional<CudaEvent>& write_event);

}  // namespace device_buffer
}  // namespace vorn::gpu
