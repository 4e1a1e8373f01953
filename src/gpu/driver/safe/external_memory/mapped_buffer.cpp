/*
 * Tears down a mapped range while holding stream_ until the end, since the context that collects
 * the failures is reached through it.
 */
#include "gpu/driver/safe/external_memory/mapped_buffer.h"

#include "gpu/driver/result/memory.h"

namespace vorn::gpu {

MappedBuffer::~MappedBuffer() {
  if (!stream_) return;  // moved from
  CudaContext& context = *stream_->context();
  context.record_err(context.bind_to_thread());
  context.record_err(stream_->wait(event_));
  context.record_err(result::memory_free(std::exchange(device_ptr_, 0)));
  { ExternalMemory released = std::move(memory_); }
  { CudaEvent released = std::move(event_); }
  stream_.reset();
}

}  // namespace vorn::gpu
