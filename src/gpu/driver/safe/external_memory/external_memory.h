#pragma once
// ExternalMemory: memory exported by another API or process through a file
// descriptor, imported into a context. After a successful import the
// descriptor belongs to the driver; this record never closes it. Move-only.
#include <cstdint>
#include <utility>

#include "common/shared_handle.h"
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/safe/core/cuda_context.h"

namespace vorn::gpu {

class MappedBuffer;

class ExternalMemory {
 public:
  ExternalMemory(Shared<CudaContext> context, CUexternalMemory handle, std::uint64_t size, int fd)
      : context(std::move(context)), handle(handle), size(size), fd(fd) {}
  ExternalMemory(ExternalMemory&& other) noexcept
      : context(std::move(other.context)),
        handle(std::exchange(other.handle, nullptr)),
        size(other.size),
        fd(std::exchange(other.fd, -1)) {}
  ExternalMemory& operator=(ExternalMemory&& other) noexcept;
  ExternalMemory(const ExternalMemory&) = delete;
  ExternalMemory& operator=(const ExternalMemory&) = delete;
  // Teardown: binds, destroys the driver object; failures go to the context.
  ~ExternalMemory();

  // The whole memory, or the bytes [start, end), as a device buffer. Either
  // consumes this record: on failure its teardown has run. A bound beyond
  // `size` is a fatal failure (the start bound is checked first).
  DriverResult<MappedBuffer> map_all() &&;
  DriverResult<MappedBuffer> map_range(std::uint64_t start, std::uint64_t end) &&;

  Shared<CudaContext> context;
  CUexternalMemory handle = nullptr;
  std::uint64_t size = 0;
  int fd = -1;

 private:
  void destroy();
};

// Imports `size` bytes behind `fd` into `context`. The descriptor's ownership
// passes in: it is closed on every failure and left to the driver on success.
DriverResult<ExternalMemory> import_external_memory(CudaContext& context, int fd, std::uint64_t size);

}  // namespace vorn::gpu

#include "gpu/driver/safe/external_memory/mapped_buffer.h"
