// Memory imported from a file descriptor and mapped as device ranges.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "api_support.h"
#include "call_gate.h"
#include "entry_points.h"
#include "live_objects.h"

using namespace softgpu;

namespace {

struct ExternalMemory {
  int fd;
  unsigned long long size;
};

std::mutex table_mutex;
std::unordered_map<ExternalMemory*, std::unique_ptr<ExternalMemory>>& table() {
  static auto* objects = new std::unordered_map<ExternalMemory*, std::unique_ptr<ExternalMemory>>;
  return *objects;
}

}  // namespace

extern "C" {

CUresult cuImportExternalMemory(CUexternalMemory* extMem_out, const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* memHandleDesc) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!extMem_out || !memHandleDesc || memHandleDesc->size == 0) return CUDA_ERROR_INVALID_VALUE;
  if (memHandleDesc->type != CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD) return CUDA_ERROR_NOT_SUPPORTED;
  const int fd = memHandleDesc->handle.fd;
  struct stat info {};
  // The descriptor must name memory at least as large as the import claims.
  if (fd < 0 || fstat(fd, &info) != 0 || info.st_size < 0 || (unsigned long long)info.st_size < memHandleDesc->size)
    return CUDA_ERROR_INVALID_VALUE;
  auto memory = std::make_unique<ExternalMemory>(ExternalMemory{fd, memHandleDesc->size});
  ExternalMemory* raw = memory.get();
  {
    std::lock_guard lock(table_mutex);
    table().emplace(raw, std::move(memory));
  }
  count_created(ObjectKind::external_memory);
  *extMem_out = reinterpret_cast<CUexternalMemory>(raw);
  return CUDA_SUCCESS;  // the descriptor now belongs to the driver
}

CUresult cuExternalMemoryGetMappedBuffer(CUdeviceptr* devPtr, CUexternalMemory extMem,
                                         const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* bufferDesc) {
  SOFTGPU_ENTER();
  if (!devPtr || !bufferDesc || bufferDesc->flags != 0 || bufferDesc->size == 0) return CUDA_ERROR_INVALID_VALUE;
  int fd = -1;
  unsigned long long size = 0;
  {
    std::lock_guard lock(table_mutex);
    auto it = table().find(reinterpret_cast<ExternalMemory*>(extMem));
    if (it == table().end()) return CUDA_ERROR_INVALID_HANDLE;
    fd = it->second->fd;
    size = it->second->size;
  }
  if (bufferDesc->offset > size || bufferDesc->size > size - bufferDesc->offset) return CUDA_ERROR_INVALID_VALUE;
  // mmap wants a page-aligned offset: map from the page start and hand out the exact address.
  const auto page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  const unsigned long long map_offset = bufferDesc->offset / page * page;
  const std::size_t lead = std::size_t(bufferDesc->offset - map_offset);
  const std::size_t map_length = lead + std::size_t(bufferDesc->size);
  void* mapping = mmap(nullptr, map_length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(map_offset));
  if (mapping == MAP_FAILED) return CUDA_ERROR_OPERATING_SYSTEM;
  const auto address = reinterpret_cast<uintptr_t>(mapping) + lead;
  MemoryRegistry::instance().add(MemoryRange{address, std::size_t(bufferDesc->size), MemoryKind::mapped,
                                             [mapping, map_length] { munmap(mapping, map_length); }});
  *devPtr = address;
  return CUDA_SUCCESS;
}

CUresult cuDestroyExternalMemory(CUexternalMemory extMem) {
  SOFTGPU_ENTER();
  std::unique_ptr<ExternalMemory> memory;
  {
    std::lock_guard lock(table_mutex);
    auto it = table().find(reinterpret_cast<ExternalMemory*>(extMem));
    if (it == table().end()) return CUDA_ERROR_INVALID_HANDLE;
    memory = std::move(it->second);
    table().erase(it);
  }
  close(memory->fd);  // mapped ranges stay valid until they are freed
  count_destroyed(ObjectKind::external_memory);
  return CUDA_SUCCESS;
}

}  // extern "C"
