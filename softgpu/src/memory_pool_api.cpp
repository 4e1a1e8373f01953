// Memory pools: the device's default and current pool, pools made and
// destroyed, their attributes and access, and allocation from a pool.
#include "api_support.h"
#include "call_gate.h"
#include "graph.h"
#include "memory_pool.h"
#include "settings.h"

using namespace softgpu;

namespace {

// CUmemPool_attribute
constexpr int kReuseFollowEventDependencies = 1, kReuseAllowOpportunistic = 2, kReuseAllowInternalDependencies = 3,
              kReleaseThreshold = 4, kReservedMemCurrent = 5, kReservedMemHigh = 6, kUsedMemCurrent = 7,
              kUsedMemHigh = 8;
// CUmemLocationType, CUmemAllocationType, CUmemAllocationHandleType, CUmemAccess_flags
constexpr int kLocationDevice = 1, kAllocationPinned = 1, kHandleNone = 0, kAccessReadWrite = 3;

MemoryPools& pools() { return MemoryPools::instance(); }

bool pools_supported() { return Settings::instance().memory_pools.load(std::memory_order_relaxed); }

bool is_the_device(const CUmemLocation& location) { return location.type == kLocationDevice && location.id == 0; }

// The pools of one location and allocation type: device 0's pinned memory is the only one.
CUresult check_location(const CUmemLocation* location, CUmemAllocationType type) {
  if (!location) return CUDA_ERROR_INVALID_VALUE;
  if (location->type == kLocationDevice && location->id != 0) return CUDA_ERROR_INVALID_DEVICE;
  if (!is_the_device(*location) || type != kAllocationPinned) return CUDA_ERROR_NOT_SUPPORTED;
  return CUDA_SUCCESS;
}

}  // namespace

namespace softgpu {

CUresult allocate_from_pool(CUdeviceptr* dptr, std::size_t bytes, CUmemoryPool pool, CUstream hStream) {
  SOFTGPU_REQUIRE_CONTEXT();
  if (!dptr) return CUDA_ERROR_INVALID_VALUE;
  if (!pools_supported()) return CUDA_ERROR_NOT_SUPPORTED;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  SOFTGPU_TRY(pools().reserve(pool, bytes));
  // The memory exists at once, so it is ready for the stream's later work
  // too; a small block the stream released is taken first.
  void* reused = bytes <= MemoryRegistry::kStreamBlockBytes && !stream->capturing.load(std::memory_order_acquire)
                     ? stream->take_block()
                     : nullptr;
  uintptr_t address = 0;
  if (CUresult status = MemoryRegistry::instance().allocate(bytes, MemoryKind::device, address,
                                                            reinterpret_cast<MemoryPool*>(pool), reused);
      status) {
    pools().cancel(pool, bytes);
    return status;
  }
  if (auto capture = current_context()->capture_of(*stream)) capture_allocation(*capture, *stream, address);
  *dptr = address;
  return CUDA_SUCCESS;
}

}  // namespace softgpu

extern "C" {

CUresult cuMemAllocFromPoolAsync(CUdeviceptr* dptr, std::size_t bytesize, CUmemoryPool pool, CUstream hStream) {
  SOFTGPU_ENTER();
  return allocate_from_pool(dptr, bytesize, pool, hStream);
}

CUresult cuDeviceGetDefaultMemPool(CUmemoryPool* pool_out, CUdevice dev) {
  SOFTGPU_ENTER();
  if (!pool_out) return CUDA_ERROR_INVALID_VALUE;
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  if (!pools_supported()) return CUDA_ERROR_NOT_SUPPORTED;
  *pool_out = pools().default_pool();
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetMemPool(CUmemoryPool* pool, CUdevice dev) {
  SOFTGPU_ENTER();
  if (!pool) return CUDA_ERROR_INVALID_VALUE;
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  if (!pools_supported()) return CUDA_ERROR_NOT_SUPPORTED;
  *pool = pools().current();
  return CUDA_SUCCESS;
}

CUresult cuDeviceSetMemPool(CUdevice dev, CUmemoryPool pool) {
  SOFTGPU_ENTER();
  if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
  if (!pools_supported()) return CUDA_ERROR_NOT_SUPPORTED;
  return pools().set_current(pool) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuMemGetDefaultMemPool(CUmemoryPool* pool_out, CUmemLocation* location, CUmemAllocationType type) {
  SOFTGPU_ENTER();
  if (!pool_out) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_TRY(check_location(location, type));
  if (!pools_supported()) return CUDA_ERROR_NOT_SUPPORTED;
  *pool_out = pools().default_pool();
  return CUDA_SUCCESS;
}

CUresult cuMemGetMemPool(CUmemoryPool* pool, CUmemLocation* location, CUmemAllocationType type) {
  SOFTGPU_ENTER();
  if (!pool) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_TRY(check_location(location, type));
  if (!pools_supported()) return CUDA_ERROR_NOT_SUPPORTED;
  *pool = pools().current();
  return CUDA_SUCCESS;
}

CUresult cuMemSetMemPool(CUmemLocation* location, CUmemAllocationType type, CUmemoryPool pool) {
  SOFTGPU_ENTER();
  SOFTGPU_TRY(check_location(location, type));
  if (!pools_supported()) return CUDA_ERROR_NOT_SUPPORTED;
  return pools().set_current(pool) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// Pools of pinned device memory on the one device; no handle type, as pool
// memory is not shared with other processes here.
CUresult cuMemPoolCreate(CUmemoryPool* pool, const CUmemPoolProps* poolProps) {
  SOFTGPU_ENTER();
  if (!pool || !poolProps) return CUDA_ERROR_INVALID_VALUE;
  if (poolProps->location.type == kLocationDevice && poolProps->location.id != 0) return CUDA_ERROR_INVALID_DEVICE;
  if (poolProps->allocType != kAllocationPinned || !is_the_device(poolProps->location) ||
      poolProps->handleTypes != kHandleNone || poolProps->usage != 0)
    return CUDA_ERROR_NOT_SUPPORTED;
  if (!pools_supported()) return CUDA_ERROR_NOT_SUPPORTED;
  *pool = pools().create(poolProps->maxSize);
  return CUDA_SUCCESS;
}

CUresult cuMemPoolDestroy(CUmemoryPool pool) {
  SOFTGPU_ENTER();
  return pools().destroy(pool);
}

CUresult cuMemPoolTrimTo(CUmemoryPool pool, std::size_t minBytesToKeep) {
  SOFTGPU_ENTER();
  // A pool holds no memory beyond its live allocations: there is nothing to give back.
  return pools().with(pool, [](MemoryPool&) {}) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuMemPoolSetAttribute(CUmemoryPool pool, CUmemPool_attribute attr, void* value) {
  SOFTGPU_ENTER();
  if (!value) return CUDA_ERROR_INVALID_VALUE;
  CUresult status = CUDA_SUCCESS;
  const bool found = pools().with(pool, [&](MemoryPool& p) {
    // The reuse flags are ints, the sizes 64-bit.
    const auto flag = [&] { return *static_cast<const int*>(value); };
    const auto bytes = [&] { return *static_cast<const cuuint64_t*>(value); };
    switch (attr) {
      case kReuseFollowEventDependencies: p.follow_event_dependencies = flag() != 0; break;
      case kReuseAllowOpportunistic: p.allow_opportunistic = flag() != 0; break;
      case kReuseAllowInternalDependencies: p.allow_internal_dependencies = flag() != 0; break;
      case kReleaseThreshold: p.release_threshold = bytes(); break;
      // The high-water marks can only be reset, to what the pool holds now.
      case kReservedMemHigh:
        if (bytes() != 0) status = CUDA_ERROR_INVALID_VALUE;
        else p.reserved_high = p.used;
        break;
      case kUsedMemHigh:
        if (bytes() != 0) status = CUDA_ERROR_INVALID_VALUE;
        else p.used_high = p.used;
        break;
      default: status = CUDA_ERROR_INVALID_VALUE;  // the current figures are read-only
    }
  });
  return found ? status : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuMemPoolGetAttribute(CUmemoryPool pool, CUmemPool_attribute attr, void* value) {
  SOFTGPU_ENTER();
  if (!value) return CUDA_ERROR_INVALID_VALUE;
  CUresult status = CUDA_SUCCESS;
  const bool found = pools().with(pool, [&](MemoryPool& p) {
    auto* flag = static_cast<int*>(value);
    auto* bytes = static_cast<cuuint64_t*>(value);
    switch (attr) {
      case kReuseFollowEventDependencies: *flag = p.follow_event_dependencies; break;
      case kReuseAllowOpportunistic: *flag = p.allow_opportunistic; break;
      case kReuseAllowInternalDependencies: *flag = p.allow_internal_dependencies; break;
      case kReleaseThreshold: *bytes = p.release_threshold; break;
      case kReservedMemCurrent:
      case kUsedMemCurrent: *bytes = p.used; break;
      case kReservedMemHigh: *bytes = p.reserved_high; break;
      case kUsedMemHigh: *bytes = p.used_high; break;
      default: status = CUDA_ERROR_INVALID_VALUE;
    }
  });
  return found ? status : CUDA_ERROR_INVALID_VALUE;
}

// The owning device always reads and writes a pool's memory; there is no other device to grant.
CUresult cuMemPoolSetAccess(CUmemoryPool pool, const CUmemAccessDesc* map, std::size_t count) {
  SOFTGPU_ENTER();
  if (count > 0 && !map) return CUDA_ERROR_INVALID_VALUE;
  if (!pools().with(pool, [](MemoryPool&) {})) return CUDA_ERROR_INVALID_VALUE;
  for (std::size_t i = 0; i < count; ++i) {
    if (map[i].location.type == kLocationDevice && map[i].location.id != 0) return CUDA_ERROR_INVALID_DEVICE;
    if (!is_the_device(map[i].location) || map[i].flags != kAccessReadWrite) return CUDA_ERROR_INVALID_VALUE;
  }
  return CUDA_SUCCESS;
}

CUresult cuMemPoolGetAccess(CUmemAccess_flags* flags, CUmemoryPool memPool, CUmemLocation* location) {
  SOFTGPU_ENTER();
  if (!flags || !location) return CUDA_ERROR_INVALID_VALUE;
  if (!pools().with(memPool, [](MemoryPool&) {})) return CUDA_ERROR_INVALID_VALUE;
  if (location->type == kLocationDevice && location->id != 0) return CUDA_ERROR_INVALID_DEVICE;
  if (!is_the_device(*location)) return CUDA_ERROR_INVALID_VALUE;
  *flags = kAccessReadWrite;
  return CUDA_SUCCESS;
}

}  // extern "C"
