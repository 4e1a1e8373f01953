/*
 * Imports memory behind a file descriptor into a CUDA context and maps byte ranges of it as device
 * buffers. Mapping consumes the ExternalMemory and moves it into the MappedBuffer, so the driver
 * object stays alive as long as its mapping. An empty context_ marks a record that owns nothing,
 * which is what destroy() tests.
 */
#include "gpu/driver/safe/external_memory/external_memory.h"

#include <unistd.h>

#include "common/fatal.h"
#include "gpu/driver/result/external_memory.h"
#include "gpu/driver/result/memory.h"

namespace vorn::gpu {

ExternalMemory& ExternalMemory::operator=(ExternalMemory&& other) noexcept {
  if (this != &other) {
    destroy();
    context_ = std::move(other.context_);
    handle_ = std::exchange(other.handle_, nullptr);
    size_ = other.size_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ExternalMemory::~ExternalMemory() { destroy(); }

void ExternalMemory::destroy() {
  if (!context_) return;  // moved from
  context_->record_err(context_->bind_to_thread());
  context_->record_err(result::external_memory::destroy_external_memory(std::exchange(handle_, nullptr)));
  // Released last, because the two calls above report their failures to it.
  context_.reset();
}

DriverResult<ExternalMemory> import_external_memory(CudaContext& context, int fd, std::uint64_t size) {
  // The lambda joins a failed bind and a failed import into one result, so both reach the close
  // below.
  auto imported = [&]() -> DriverResult<CUexternalMemory> {
    VORN_TRY(context.bind_to_thread());
    return result::external_memory::import_external_memory_opaque_fd(fd, size);
  }();
  if (!imported.ok()) {
    // The driver did not take the descriptor, and ownership has passed to us.
    ::close(fd);
    return fail(std::move(imported).error());
  }
  return ExternalMemory(Shared<CudaContext>::from_record(&context), imported.value(), size, fd);
}

DriverResult<MappedBuffer> ExternalMemory::map_all() && { return std::move(*this).map_range(0, size_); }

DriverResult<MappedBuffer> ExternalMemory::map_range(std::uint64_t start, std::uint64_t end) && {
  // Consumed: every early return below runs this record's teardown.
  ExternalMemory self = std::move(*this);
  if (start > self.size_) fatal("assertion failed: start <= size");
  if (end > self.size_) fatal("assertion failed: end <= size");
  // A reversed range gives length 0 instead of wrapping around: 4 to 12 gives 8, 12 to 4 gives 0.
  const std::uint64_t len = end >= start ? end - start : 0;
  VORN_TRY_ASSIGN(CUdeviceptr device_ptr, result::external_memory::get_mapped_buffer(self.handle_, start, len));
  // A separate handle, because the return below moves self while also reading the context, and
  // argument evaluation order is unspecified.
  Shared<CudaContext> context = self.context_;
  auto event = context->new_event();
  if (!event.ok()) {
    // Destroying the memory does not free its mappings: give this one back first.
    context->record_err(result::memory_free(device_ptr));
    return fail(std::move(event).error());
  }
  return MappedBuffer(std::move(self), std::move(event).value(), context->default_stream(), device_ptr, len);
}

}  // namespace vorn::gpu
