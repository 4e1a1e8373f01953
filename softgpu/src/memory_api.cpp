// Allocation, release, byte set and copies. Device memory is host memory;
// every device address is checked against the live allocations first.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "api_support.h"
#include "block_pool.h"
#include "call_gate.h"
#include "gpu/driver/sys/driver_api.h"
#include "settings.h"

using namespace softgpu;

namespace {

MemoryRegistry& memory() { return MemoryRegistry::instance(); }

void* as_pointer(CUdeviceptr address) { return reinterpret_cast<void*>(uintptr_t(address)); }

// Releases the storage of a range taken out of the registry.
Operation release_operation(MemoryRange range) {
  auto owned = std::make_shared<MemoryRange>(std::move(range));
  return [owned] { memory().release_storage(*owned); };
}

// Waits for queued work when the call is synchronous. A call that waited
// reports a failure of earlier work, as the driver's synchronous calls do:
// the data it read back may be incomplete.
CUresult finish(const std::optional<StreamPoint>& point, bool wait) {
  if (!wait || !point) return CUDA_SUCCESS;
  point->wait();
  return current_context()->take_async_error();
}

CUresult copy_host_to_device(CUdeviceptr dst, const void* src, std::size_t bytes, Stream& stream, bool wait) {
  if (bytes == 0) return CUDA_SUCCESS;
  if (!src || !valid_device_range(dst, bytes)) return CUDA_ERROR_INVALID_VALUE;
  Context& context = *current_context();
  std::optional<StreamPoint> point;
  if (memory().is_host_allocation(src) || context.is_capturing(stream)) {
    // Page-locked source: read when the copy runs, as a DMA would. A captured
    // copy reads the host memory each time its graph runs, never a snapshot.
    point = context.submit(stream, [dst, src, bytes] { std::memcpy(as_pointer(dst), src, bytes); });
  } else {
    // Pageable source: the data is taken before the call returns.
    auto staged = std::make_shared<std::vector<char>>(static_cast<const char*>(src), static_cast<const char*>(src) + bytes);
    point = context.submit(stream, [dst, staged] { std::memcpy(as_pointer(dst), staged->data(), staged->size()); });
  }
  return finish(point, wait);
}

CUresult copy_device_to_host(void* dst, CUdeviceptr src, std::size_t bytes, Stream& stream, bool wait) {
  if (bytes == 0) return CUDA_SUCCESS;
  if (!dst || !valid_device_range(src, bytes)) return CUDA_ERROR_INVALID_VALUE;
  const bool pinned = memory().is_host_allocation(dst);
  auto point = current_context()->submit(stream, [dst, src, bytes] { std::memcpy(dst, as_pointer(src), bytes); });
  // Into pageable memory the call returns only after the copy has completed.
  return finish(point, wait || !pinned);
}

CUresult copy_device_to_device(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes, Stream& stream, bool wait) {
  if (bytes == 0) return CUDA_SUCCESS;
  if (!valid_device_range(dst, bytes) || !valid_device_range(src, bytes)) return CUDA_ERROR_INVALID_VALUE;
  auto point = current_context()->submit(stream, [dst, src, bytes] { std::memmove(as_pointer(dst), as_pointer(src), bytes); });
  return finish(point, wait);
}

// A large byte set is split over the block pool's threads, as a device sets
// memory with all its cores; a small one stays on the stream's worker.
constexpr std::size_t set_chunk_bytes = std::size_t(4) << 20;

struct ByteSet {
  unsigned char* base;
  std::size_t bytes;
  unsigned char value;
};

int set_chunks(void* context, uint64_t first, uint64_t end) {
  const auto& set = *static_cast<const ByteSet*>(context);
  for (uint64_t chunk = first; chunk < end; ++chunk) {
    const std::size_t begin = chunk * set_chunk_bytes;
    std::memset(set.base + begin, set.value, std::min(set_chunk_bytes, set.bytes - begin));
  }
  return 0;
}

void set_on_all_threads(CUdeviceptr dst, unsigned char value, std::size_t bytes) {
  if (bytes <= set_chunk_bytes) {
    std::memset(as_pointer(dst), value, bytes);
    return;
  }
  ByteSet set{static_cast<unsigned char*>(as_pointer(dst)), bytes, value};
  const uint64_t chunks = (bytes + set_chunk_bytes - 1) / set_chunk_bytes;
  BlockPool::instance().run(chunks, Settings::instance().threads.load(std::memory_order_relaxed), &set_chunks, &set);
}

CUresult set_bytes(CUdeviceptr dst, unsigned char value, std::size_t bytes, Stream& stream, bool wait) {
  if (bytes == 0) return CUDA_SUCCESS;
  if (!valid_device_range(dst, bytes)) return CUDA_ERROR_INVALID_VALUE;
  auto point = current_context()->submit(stream, [dst, value, bytes] { set_on_all_threads(dst, value, bytes); });
  return finish(point, wait);
}

Stream& legacy() { return current_context()->legacy_stream(); }

}  // namespace

extern "C" {

CUresult cuMemAlloc_v2(CUdeviceptr* dptr, std::size_t bytesize) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!dptr) return CUDA_ERROR_INVALID_VALUE;
  uintptr_t address = 0;
  SOFTGPU_TRY(memory().allocate(bytesize, MemoryKind::device, address));
  *dptr = address;
  return CUDA_SUCCESS;
}

CUresult cuMemAllocAsync(CUdeviceptr* dptr, std::size_t bytesize, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!dptr) return CUDA_ERROR_INVALID_VALUE;
  if (!Settings::instance().memory_pools.load(std::memory_order_relaxed)) return CUDA_ERROR_NOT_SUPPORTED;
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  SOFTGPU_TRY(refuse_during_capture(*stream));
  // The memory exists at once, so it is ready for the stream's later work too.
  uintptr_t address = 0;
  SOFTGPU_TRY(memory().allocate(bytesize, MemoryKind::device, address));
  *dptr = address;
  return CUDA_SUCCESS;
}

CUresult cuMemAllocManaged(CUdeviceptr* dptr, std::size_t bytesize, unsigned int flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!dptr || (flags != CU_MEM_ATTACH_GLOBAL && flags != 2)) return CUDA_ERROR_INVALID_VALUE;
  uintptr_t address = 0;
  SOFTGPU_TRY(memory().allocate(bytesize, MemoryKind::managed, address));
  *dptr = address;
  return CUDA_SUCCESS;
}

CUresult cuMemHostAlloc(void** pp, std::size_t bytesize, unsigned int Flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!pp || (Flags & ~0x7u) != 0) return CUDA_ERROR_INVALID_VALUE;
  return memory().allocate_host(bytesize, *pp);
}

CUresult cuMemFreeHost(void* p) {
  SOFTGPU_ENTER();
  auto range = memory().take(reinterpret_cast<uintptr_t>(p), {MemoryKind::host});
  if (!range) return CUDA_ERROR_INVALID_VALUE;
  Context::primary().wait_idle();  // queued copies may still use it
  memory().release_storage(*range);
  return CUDA_SUCCESS;
}

CUresult cuMemFree_v2(CUdeviceptr dptr) {
  SOFTGPU_ENTER();
  auto range = memory().take(uintptr_t(dptr), {MemoryKind::device, MemoryKind::managed, MemoryKind::mapped});
  if (!range) return CUDA_ERROR_INVALID_VALUE;
  // A synchronous free waits for the device's work, which may still use the memory.
  Context::primary().wait_idle();
  memory().release_storage(*range);
  return CUDA_SUCCESS;
}

CUresult cuMemFreeAsync(CUdeviceptr dptr, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  SOFTGPU_TRY(refuse_during_capture(*stream));
  auto range = memory().take(uintptr_t(dptr), {MemoryKind::device, MemoryKind::managed, MemoryKind::mapped});
  if (!range) return CUDA_ERROR_INVALID_VALUE;
  // The address is invalid from now on; the storage goes when the stream gets here.
  current_context()->submit(*stream, release_operation(std::move(*range)));
  return CUDA_SUCCESS;
}

CUresult cuMemGetInfo_v2(std::size_t* free, std::size_t* total) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!free || !total) return CUDA_ERROR_INVALID_VALUE;
  const std::size_t capacity = Settings::instance().total_memory.load(std::memory_order_relaxed);
  const std::size_t used = memory().device_bytes_used();
  *total = capacity;
  *free = used < capacity ? capacity - used : 0;
  return CUDA_SUCCESS;
}

CUresult cuMemAdvise_v2(CUdeviceptr devPtr, std::size_t count, CUmem_advise advice, CUmemLocation location) {
  SOFTGPU_ENTER();
  if (advice < 1 || advice > 6 || count == 0 || !valid_device_range(devPtr, count)) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;  // all memory is equally near: advice changes nothing
}

CUresult cuMemPrefetchAsync_v2(CUdeviceptr devPtr, std::size_t count, CUmemLocation location, unsigned int flags,
                               CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (flags != 0 || count == 0 || !valid_device_range(devPtr, count)) return CUDA_ERROR_INVALID_VALUE;
  Stream* stream = nullptr;
  return resolve_stream(hStream, stream);
}

CUresult cuStreamAttachMemAsync(CUstream hStream, CUdeviceptr dptr, std::size_t length, unsigned int flags) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  if ((flags != 1 && flags != 2 && flags != 4) || !valid_device_range(dptr, length == 0 ? 1 : length))
    return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

CUresult cuMemsetD8Async(CUdeviceptr dstDevice, unsigned char uc, std::size_t N, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  return set_bytes(dstDevice, uc, N, *stream, false);
}

CUresult cuMemsetD8_v2(CUdeviceptr dstDevice, unsigned char uc, std::size_t N) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  return set_bytes(dstDevice, uc, N, legacy(), true);
}

CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dstDevice, const void* srcHost, std::size_t ByteCount, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  return copy_host_to_device(dstDevice, srcHost, ByteCount, *stream, false);
}

CUresult cuMemcpyHtoD_v2(CUdeviceptr dstDevice, const void* srcHost, std::size_t ByteCount) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  return copy_host_to_device(dstDevice, srcHost, ByteCount, legacy(), true);
}

CUresult cuMemcpyDtoHAsync_v2(void* dstHost, CUdeviceptr srcDevice, std::size_t ByteCount, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  return copy_device_to_host(dstHost, srcDevice, ByteCount, *stream, false);
}

CUresult cuMemcpyDtoH_v2(void* dstHost, CUdeviceptr srcDevice, std::size_t ByteCount) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  return copy_device_to_host(dstHost, srcDevice, ByteCount, legacy(), true);
}

CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, std::size_t ByteCount, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  return copy_device_to_device(dstDevice, srcDevice, ByteCount, *stream, false);
}

CUresult cuMemcpyDtoD_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, std::size_t ByteCount) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  return copy_device_to_device(dstDevice, srcDevice, ByteCount, legacy(), true);
}

}  // extern "C"
