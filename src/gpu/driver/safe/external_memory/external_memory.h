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
      : context_(std::move(context)), handle_(handle), size_(size), fd_(fd) {}
  ExternalMemory(ExternalMemory&& other) noexcept
      : context_(std::move(other.context_)),
        handle_(std::exchange(other.handle_, nullptr)),
        size_(other.size_),
        fd_(std::exchange(other.fd_, -1)) {}
  ExternalMemory& operator=(ExternalMemory&& other) noexcept;
  ExternalMemory(const ExternalMemory&) = delete;
  ExternalMemory& operator=(const ExternalMemory&) = delete;
  // Teardown: binds, destroys the driver object; failures go to the context.
  ~ExternalMemory();

  // The whole memory, or the bytes [start, end), as a device buffer. Either
  // consumes this record: on failure its teardown has run. A bound beyond
  // size() is a fatal failure (the start bound is checked first).
  DriverResult<MappedBuffer> map_all() &&;
  DriverResult<MappedBuffer> map_range(std::uint64_t start, std::uint64_t end) &&;

  const Shared<CudaContext>& context() const { return context_; }
  CUexternalMemory handle() const { return handle_; }
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  void destroy();

  Shared<CudaContext> context_;
  CUexternalMemory handle_ = nullptr;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

// Imports `size` bytes behind `fd` into `context`. The descriptor's ownership
// passes in: it is closed on every failure and left to the driver on success.
DriverResult<ExternalMemory> import_external_memory(CudaContext& context, int fd, std::uint64_t size);

}  // namespace vorn::gpu

#include "gpu/driver/safe/external_memory/mapped_buffer.h"
