// Allocation, release, byte set and copies. Device memory is host memory;
// every device address is checked against the live allocations first.
#include <array>
#include <cstring>
#include <memory>

#include "api_support.h"
#include "bulk_memory.h"
#include "call_gate.h"
#include "extra_driver_api.h"
#include "graph.h"
#include "memory_pool.h"
#include "settings.h"

using namespace softgpu;

namespace {

MemoryRegistry& memory() { return MemoryRegistry::instance(); }

void* as_pointer(CUdeviceptr address) { return reinterpret_cast<void*>(uintptr_t(address)); }

// Releases the storage of a range taken out of the registry; the range
// rides in the queued operation itself, so a release allocates nothing.
auto release_operation(MemoryRange range) {
  return [range = std::move(range)]() mutable { memory().release_storage(range); };
}

// Waits for queued work when the call is synchronous. A call that waited
// reports a failure of earlier work, as the driver's synchronous calls do:
// the data it read back may be incomplete.
CUresult finish(Stream& stream, std::optional<uint64_t> queued, bool wait) {
  if (!wait || !queued) return CUDA_SUCCESS;
  stream.wait_for(*queued);
  return current_context()->sticky_error();
}

constexpr std::size_t kWordCopyBytes = 32;
constexpr std::size_t kSmallCopyBytes = 128;

// Queues a copy of `bytes` (at most `capacity`) taken from `src` now.
template <std::size_t capacity>
std::optional<uint64_t> submit_staged(Context& context, Stream& stream, CUdeviceptr dst, const void* src,
                                      std::size_t bytes) {
  std::array<unsigned char, capacity> staged;
  std::memcpy(staged.data(), src, bytes);
  return context.submit(stream, [dst, staged, bytes] { std::memcpy(as_pointer(dst), staged.data(), bytes); });
}

CUresult copy_host_to_device(CUdeviceptr dst, const void* src, std::size_t bytes, Stream& stream, bool wait) {
  if (bytes == 0) return CUDA_SUCCESS;
  if (!src || !valid_device_range(dst, bytes)) return CUDA_ERROR_INVALID_VALUE;
  Context& context = *current_context();
  std::optional<uint64_t> point;
  if (memory().is_host_allocation(src) || context.is_capturing(stream)) {
    // Page-locked source: read when the copy runs, as a DMA would. A captured
    // copy reads the host memory each time its graph runs, never a snapshot.
    point = context.submit(stream, [dst, src, bytes] { copy_on_all_threads(as_pointer(dst), src, bytes); });
  } else if (wait) {
    // Pageable source, synchronous call: the source stays untouched until
    // the copy has run, so it needs no staging.
    point = context.submit(stream, [dst, src, bytes] { copy_on_all_threads(as_pointer(dst), src, bytes); });
  } else if (bytes <= kWordCopyBytes) {
    // Pageable source: the data is taken before the call returns, a small
    // amount in the queued operation itself (a few words in one cache line).
    point = submit_staged<kWordCopyBytes>(context, stream, dst, src, bytes);
  } else if (bytes <= kSmallCopyBytes) {
    point = submit_staged<kSmallCopyBytes>(context, stream, dst, src, bytes);
  } else {
    // Staged now, on every thread: the caller may change its memory once the call returns.
    std::shared_ptr<unsigned char[]> staged(new unsigned char[bytes]);
    copy_on_all_threads(staged.get(), src, bytes);
    point = context.submit(stream, [dst, staged, bytes] { copy_on_all_threads(as_pointer(dst), staged.get(), bytes); });
  }
  return finish(stream, point, wait);
}

CUresult copy_device_to_host(void* dst, CUdeviceptr src, std::size_t bytes, Stream& stream, bool wait) {
  if (bytes == 0) return CUDA_SUCCESS;
  if (!dst || !valid_device_range(src, bytes)) return CUDA_ERROR_INVALID_VALUE;
  const bool pinned = memory().is_host_allocation(dst);
  auto point =
      current_context()->submit(stream, [dst, src, bytes] { copy_on_all_threads(dst, as_pointer(src), bytes); });
  // Into pageable memory the call returns only after the copy has completed.
  return finish(stream, point, wait || !pinned);
}

CUresult copy_device_to_device(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes, Stream& stream, bool wait) {
  if (bytes == 0) return CUDA_SUCCESS;
  if (!valid_device_range(dst, bytes) || !valid_device_range(src, bytes)) return CUDA_ERROR_INVALID_VALUE;
  auto point = current_context()->submit(
      stream, [dst, src, bytes] { copy_on_all_threads(as_pointer(dst), as_pointer(src), bytes); });
  return finish(stream, point, wait);
}

CUresult set_bytes(CUdeviceptr dst, unsigned char value, std::size_t bytes, Stream& stream, bool wait) {
  if (bytes == 0) return CUDA_SUCCESS;
  if (!valid_device_range(dst, bytes)) return CUDA_ERROR_INVALID_VALUE;
  const Fill fill{static_cast<unsigned char*>(as_pointer(dst)), bytes, bytes, 1, value, 1};
  auto point = current_context()->submit(stream, [fill] { fill_on_all_threads(fill); });
  return finish(stream, point, wait);
}

// Sets `count` elements of 2 or 4 bytes; the address must be aligned to the element.
template <typename Element>
CUresult set_elements(CUdeviceptr dst, Element value, std::size_t count, Stream& stream, bool wait) {
  if (count == 0) return CUDA_SUCCESS;
  if (dst % sizeof(Element) != 0 || count > SIZE_MAX / sizeof(Element) ||
      !valid_device_range(dst, count * sizeof(Element)))
    return CUDA_ERROR_INVALID_VALUE;
  const std::size_t bytes = count * sizeof(Element);
  const Fill fill{static_cast<unsigned char*>(as_pointer(dst)), bytes, bytes, 1, value, sizeof(Element)};
  auto point = current_context()->submit(stream, [fill] { fill_on_all_threads(fill); });
  return finish(stream, point, wait);
}

// A copy between addresses of any kind (unified addressing): device ranges
// are checked, any other address is host memory.
CUresult copy_unified(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes, Stream& stream, bool wait) {
  if (bytes == 0) return CUDA_SUCCESS;
  const bool dst_device = valid_device_range(dst, bytes), src_device = valid_device_range(src, bytes);
  if (dst_device && src_device) return copy_device_to_device(dst, src, bytes, stream, wait);
  if (src_device) return copy_device_to_host(as_pointer(dst), src, bytes, stream, wait);
  if (dst_device) return copy_host_to_device(dst, as_pointer(src), bytes, stream, wait);
  if (!dst || !src) return CUDA_ERROR_INVALID_VALUE;
  // Host to host: in the stream's order, finished before the call returns.
  auto point = current_context()->submit(
      stream, [dst, src, bytes] { copy_on_all_threads(as_pointer(dst), as_pointer(src), bytes); });
  return finish(stream, point, true);
}

// The stream of a synchronous call: the null stream as the entry point's form names it.
Stream& legacy() {
  CUresult status = CUDA_SUCCESS;
  return *current_context()->resolve_stream(nullptr, status);
}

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
  return allocate_from_pool(dptr, bytesize, MemoryPools::instance().current(), hStream);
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
  return memory().allocate_host(bytesize, *pp, Flags);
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
  trace_release(dptr);
  auto range = memory().take(uintptr_t(dptr), {MemoryKind::device, MemoryKind::managed, MemoryKind::mapped});
  if (!range) return CUDA_ERROR_INVALID_VALUE;
  MemoryPools::instance().discharge(range->pool, range->size);
  // A synchronous free waits for the device's work, which may still use the memory.
  Context::primary().wait_idle();
  memory().release_storage(*range);
  return CUDA_SUCCESS;
}

CUresult cuMemFreeAsync(CUdeviceptr dptr, CUstream hStream) {
  SOFTGPU_ENTER();
  trace_release(dptr);
  SOFTGPU_REQUIRE_CONTEXT();
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  if (auto capture = current_context()->capture_of(*stream))
    return capture_free(*capture, *stream, uintptr_t(dptr)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  auto range = memory().take(uintptr_t(dptr), {MemoryKind::device, MemoryKind::managed, MemoryKind::mapped});
  if (!range) return CUDA_ERROR_INVALID_VALUE;
  MemoryPools::instance().discharge(range->pool, range->size);
  // The address is invalid from now on. A small block stays with the stream
  // for its next allocation; other storage goes when the stream gets here.
  if (MemoryRegistry::is_stream_block(*range) && stream->keep_block(reinterpret_cast<void*>(range->base))) {
    memory().release_kept_block(*range);
    return CUDA_SUCCESS;
  }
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
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  if ((flags != 1 && flags != 2 && flags != 4) || !valid_device_range(dptr, length == 0 ? 1 : length))
    return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

CUresult cuMemsetD8Async(CUdeviceptr dstDevice, unsigned char uc, std::size_t N, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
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
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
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
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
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
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  return copy_device_to_device(dstDevice, srcDevice, ByteCount, *stream, false);
}

CUresult cuMemcpyDtoD_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, std::size_t ByteCount) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  return copy_device_to_device(dstDevice, srcDevice, ByteCount, legacy(), true);
}

}  // extern "C"

extern "C" {

CUresult cuMemsetD16_v2(CUdeviceptr dstDevice, unsigned short us, std::size_t N) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  return set_elements(dstDevice, us, N, legacy(), true);
}

CUresult cuMemsetD32_v2(CUdeviceptr dstDevice, unsigned int ui, std::size_t N) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  return set_elements(dstDevice, ui, N, legacy(), true);
}

CUresult cuMemsetD16Async(CUdeviceptr dstDevice, unsigned short us, std::size_t N, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  return set_elements(dstDevice, us, N, *stream, false);
}

CUresult cuMemsetD32Async(CUdeviceptr dstDevice, unsigned int ui, std::size_t N, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  return set_elements(dstDevice, ui, N, *stream, false);
}

CUresult cuMemcpy(CUdeviceptr dst, CUdeviceptr src, std::size_t ByteCount) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  return copy_unified(dst, src, ByteCount, legacy(), true);
}

CUresult cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, std::size_t ByteCount, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  return copy_unified(dst, src, ByteCount, *stream, false);
}

// One device: a copy between contexts is a copy within it.
CUresult cuMemcpyPeer(CUdeviceptr dstDevice, CUcontext dstContext, CUdeviceptr srcDevice, CUcontext srcContext,
                      std::size_t ByteCount) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!Context::from_handle(dstContext) || !Context::from_handle(srcContext)) return CUDA_ERROR_INVALID_CONTEXT;
  return copy_device_to_device(dstDevice, srcDevice, ByteCount, legacy(), true);
}

CUresult cuMemcpyPeerAsync(CUdeviceptr dstDevice, CUcontext dstContext, CUdeviceptr srcDevice, CUcontext srcContext,
                           std::size_t ByteCount, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!Context::from_handle(dstContext) || !Context::from_handle(srcContext)) return CUDA_ERROR_INVALID_CONTEXT;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  return copy_device_to_device(dstDevice, srcDevice, ByteCount, *stream, false);
}

}  // extern "C"
