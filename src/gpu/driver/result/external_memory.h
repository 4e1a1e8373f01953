#pragma once
// Thin result wrappers: memory imported from another API or process.
#include <cstdint>

#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result::external_memory {

// Imports `size` bytes named by an opaque file descriptor. On success the
// driver owns the descriptor; on failure it is still the caller's.
inline DriverResult<CUexternalMemory> import_external_memory_opaque_fd(int fd, std::uint64_t size) {
  CUDA_EXTERNAL_MEMORY_HANDLE_DESC description{};  // flags and reserved words stay 0
  description.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
  description.handle.fd = fd;
  description.size = size;
  CUexternalMemory memory = nullptr;
  VORN_TRY(check(sys::cuImportExternalMemory(&memory, &description)));
  return memory;
}

inline DriverResult<void> destroy_external_memory(CUexternalMemory memory) {
  return check(sys::cuDestroyExternalMemory(memory));
}

inline DriverResult<CUdeviceptr> get_mapped_buffer(CUexternalMemory memory, std::uint64_t offset, std::uint64_t size) {
  CUDA_EXTERNAL_MEMORY_BUFFER_DESC description{};  // flags and reserved words stay 0
  description.offset = offset;
  description.size = size;
  CUdeviceptr address = 0;
  VORN_TRY(check(sys::cuExternalMemoryGetMappedBuffer(&address, memory, &description)));
  return address;
}

}  // namespace vorn::gpu::result::external_memory
