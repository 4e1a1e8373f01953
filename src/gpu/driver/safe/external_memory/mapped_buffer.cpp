#include "gpu/driver/safe/external_memory/mapped_buffer.h"

#include "gpu/driver/result/memory.h"

namespace vorn::gpu {

MappedBuffer::~MappedBuffer() {
  if (!stream) return;  // moved from
  CudaContext& context = *stream->context;
  context.record_err(context.bind_to_thread());
  context.record_err(stream->wait(event));
  context.record_err(result::memory_free(std::exchange(device_ptr, 0)));
  { ExternalMemory released = std::move(memory); }
  { CudaEvent released = std::move(event); }
  stream.reset();
}

}  // namespace vorn::gpu
