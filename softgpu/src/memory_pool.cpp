#include "memory_pool.h"

#include <algorithm>

namespace softgpu {

MemoryPools& MemoryPools::instance() {
  static MemoryPools* pools = new MemoryPools;  // freed allocations may be reported until the process ends
  return *pools;
}

MemoryPool* MemoryPools::live(CUmemoryPool pool) {
  auto* wanted = reinterpret_cast<MemoryPool*>(pool);
  if (wanted == &default_) return &default_;
  auto found = created_.find(wanted);
  return found == created_.end() || found->second->destroyed ? nullptr : found->second.get();
}

CUmemoryPool MemoryPools::current() {
  std::lock_guard lock(mutex_);
  return handle(current_);
}

bool MemoryPools::set_current(CUmemoryPool pool) {
  std::lock_guard lock(mutex_);
  MemoryPool* found = live(pool);
  if (found) current_ = found;
  return found != nullptr;
}

CUmemoryPool MemoryPools::create(std::size_t max_size) {
  auto pool = std::make_unique<MemoryPool>();
  pool->max_size = max_size;
  std::lock_guard lock(mutex_);
  MemoryPool* made = pool.get();
  created_.emplace(made, std::move(pool));
  return handle(made);
}

CUresult MemoryPools::destroy(CUmemoryPool pool) {
  std::lock_guard lock(mutex_);
  MemoryPool* found = live(pool);
  if (!found || found == &default_) return CUDA_ERROR_INVALID_VALUE;
  if (current_ == found) current_ = &default_;
  found->destroyed = true;
  forget_if_done(found);
  return CUDA_SUCCESS;
}

void MemoryPools::forget_if_done(MemoryPool* pool) {
  if (pool != &default_ && pool->destroyed && pool->used == 0) created_.erase(pool);
}

CUresult MemoryPools::reserve(CUmemoryPool pool, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  MemoryPool* found = live(pool);
  if (!found) return CUDA_ERROR_INVALID_VALUE;
  if (found->max_size != 0 && found->used + bytes > found->max_size) return CUDA_ERROR_OUT_OF_MEMORY;
  found->used += bytes;
  found->used_high = std::max(found->used_high, found->used);
  found->reserved_high = std::max(found->reserved_high, found->used);
  return CUDA_SUCCESS;
}

void MemoryPools::cancel(CUmemoryPool pool, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (MemoryPool* found = live(pool)) found->used -= bytes;
}

void MemoryPools::discharge(MemoryPool* pool, std::size_t bytes) {
  if (!pool) return;
  std::lock_guard lock(mutex_);
  pool->used -= bytes;
  forget_if_done(pool);
}

}  // namespace softgpu
