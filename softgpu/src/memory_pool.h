#pragma once
// Memory pools: the device's default pool and those made with
// cuMemPoolCreate, the pool cuMemAllocAsync draws from, and what each pool
// has handed out. Pool memory is device memory like any other; a pool keeps
// nothing beyond its live allocations, so what it reserves is what it uses.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "driver_abi_types.h"

namespace softgpu {

struct MemoryPool {
  // CU_MEMPOOL_ATTR_REUSE_*: accepted and kept; reuse never crosses streams here.
  int follow_event_dependencies = 1, allow_opportunistic = 1, allow_internal_dependencies = 1;
  uint64_t release_threshold = 0;
  uint64_t used = 0, used_high = 0, reserved_high = 0;
  std::size_t max_size = 0;  // 0: as large as the device
  bool destroyed = false;    // by cuMemPoolDestroy; goes once its allocations are freed
};

class MemoryPools {
 public:
  static MemoryPools& instance();

  CUmemoryPool default_pool() { return handle(&default_); }
  CUmemoryPool current();
  // Makes `pool` the one cuMemAllocAsync draws from; false for a handle that names no live pool.
  bool set_current(CUmemoryPool pool);
  CUmemoryPool create(std::size_t max_size);
  // The default pool cannot be destroyed; a destroyed pool goes once its last allocation is freed.
  CUresult destroy(CUmemoryPool pool);

  // Runs `use` on the live pool `pool` names, under the pools' lock; false when there is none.
  template <typename Use>
  bool with(CUmemoryPool pool, Use&& use) {
    std::lock_guard lock(mutex_);
    MemoryPool* found = live(pool);
    if (found) use(*found);
    return found != nullptr;
  }

  // An allocation of `bytes` from `pool`, which its range then names;
  // CUDA_ERROR_OUT_OF_MEMORY past the pool's size.
  CUresult reserve(CUmemoryPool pool, std::size_t bytes);
  void cancel(CUmemoryPool pool, std::size_t bytes);  // a reservation whose allocation failed
  // The range was freed: its pool (if any) no longer counts it.
  void discharge(MemoryPool* pool, std::size_t bytes);

 private:
  static CUmemoryPool handle(MemoryPool* pool) { return reinterpret_cast<CUmemoryPool>(pool); }
  MemoryPool* live(CUmemoryPool pool);  // under mutex_
  void forget_if_done(MemoryPool* pool);

  std::mutex mutex_;
  MemoryPool default_;
  MemoryPool* current_ = &default_;
  std::map<MemoryPool*, std::unique_ptr<MemoryPool>> created_;
};

}  // namespace softgpu

namespace softgpu {
// cuMemAllocAsync and cuMemAllocFromPoolAsync: `bytes` of device memory from
// `pool`, usable by `stream`'s later work at once (recorded when it captures).
CUresult allocate_from_pool(CUdeviceptr* dptr, std::size_t bytes, CUmemoryPool pool, CUstream stream);
}  // namespace softgpu
