#include "gpu/driver/safe/core/device_buffer.h"

#include <limits>

#include "common/fatal.h"
#include "gpu/driver/result/memory.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/core/sync_on_drop.h"

namespace vorn::gpu::device_buffer {

DriverResult<std::uint64_t> byte_size(std::uint64_t count, std::uint64_t element_size) {
  if (element_size != 0 && count > std::numeric_limits<std::uint64_t>::max() / element_size) {
    return fail(DriverError(CUDA_ERROR_INVALID_VALUE));
  }
  return count * element_size;
}

DriverResult<Allocation> allocate(CudaStream& stream, std::uint64_t bytes) {
  CudaContext& context = *stream.context();
  context.enforce_device_budget(bytes);
  VORN_TRY(context.bind_to_thread());
  auto address = context.memory_pools() ? result::malloc_async(stream.handle(), bytes) : result::malloc_sync(bytes);
  VORN_TRY(address);
  context.count_device_allocation(bytes);
  Allocation made{Shared<CudaStream>::from_record(&stream), address.value(), std::nullopt, std::nullopt};
  if (context.is_event_tracking()) {
    auto read_event = context.new_event();
    if (read_event.ok()) {
      made.read_event.emplace(std::move(read_event).value());
      auto write_event = context.new_event();
      if (write_event.ok()) {
        made.write_event.emplace(std::move(write_event).value());
        return made;
      }
      read_event = fail(std::move(write_event).error());
    }
    // Give the memory (and its count) back rather than leak it with the error.
    made.read_event.reset();
    release(made.stream, made.device_ptr, bytes, made.read_event, made.write_event);
    return fail(std::move(read_event).error());
  }
  return made;
}

void wait_before_read(CudaStream& stream, const std::optional<CudaEvent>& write_event) {
  if (!stream.context()->is_in_multi_stream_mode()) return;
  if (write_event) stream.context()->record_err(stream.wait(*write_event));
}

void wait_before_write(CudaStream& stream, const std::optional<CudaEvent>& read_event,
                       const std::optional<CudaEvent>& write_event) {
  if (!stream.context()->is_in_multi_stream_mode()) return;
  if (read_event) stream.context()->record_err(stream.wait(*read_event));
  if (write_event) stream.context()->record_err(stream.wait(*write_event));
}

DriverResult<void> fill_zero(CudaStream& stream, CUdeviceptr device_ptr, std::uint64_t bytes,
                             const std::optional<CudaEvent>& read_event, const std::optional<CudaEvent>& write_event) {
  wait_before_write(stream, read_event, write_event);
  SyncOnDrop record = SyncOnDrop::record_event(write_event ? &*write_event : nullptr, stream);
  return result::memset_d8_async(device_ptr, 0, bytes, stream.handle());
}

DriverResult<void> copy_from_host(CudaStream& stream, CUdeviceptr device_ptr, const void* host, std::uint64_t bytes,
                                  const std::optional<CudaEvent>& read_event,
                                  const std::optional<CudaEvent>& write_event) {
  wait_before_write(stream, read_event, write_event);
  SyncOnDrop record = SyncOnDrop::record_event(write_event ? &*write_event : nullptr, stream);
  return result::memcpy_htod_async(device_ptr, host, bytes, stream.handle());
}

DriverResult<void> copy_to_host(CudaStream& stream, void* host, CUdeviceptr device_ptr, std::uint64_t bytes,
                                const std::optional<CudaEvent>& read_event,
                                const std::optional<CudaEvent>& write_event) {
  wait_before_read(stream, write_event);
  SyncOnDrop record = SyncOnDrop::record_event(read_event ? &*read_event : nullptr, stream);
  return result::memcpy_dtoh_async(host, device_ptr, bytes, stream.handle());
}

void release(Shared<CudaStream>& stream, CUdeviceptr device_ptr, std::uint64_t bytes,
             std::optional<CudaEvent>& read_event, std::optional<CudaEvent>& write_event) {
  CudaContext& context = *stream->context();
  if (read_event) context.record_err(stream->wait(*read_event));
  if (write_event) context.record_err(stream->wait(*write_event));
  context.record_err(result::free_async(device_ptr, stream->handle()));
  context.count_device_release(bytes);
  read_event.reset();
  write_event.reset();
  stream.reset();
}

}  // namespace vorn::gpu::device_buffer
