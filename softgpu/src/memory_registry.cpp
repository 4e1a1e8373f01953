#include "memory_registry.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "live_objects.h"
#include "settings.h"

namespace softgpu {

namespace {
// The driver hands out 256-byte aligned device addresses.
constexpr std::size_t kDeviceAlignment = 256;

// Module globals and registered host memory are not the driver's allocations.
bool counted(MemoryKind kind) { return kind != MemoryKind::module_global && kind != MemoryKind::registered; }

std::size_t rounded(std::size_t bytes) { return (bytes + kDeviceAlignment - 1) / kDeviceAlignment * kDeviceAlignment; }
}  // namespace

CUresult MemoryRegistry::allocate(std::size_t bytes, MemoryKind kind, uintptr_t& out, MemoryPool* pool, void* reused) {
  if (bytes == 0 || (reused && rounded(bytes) != kStreamBlockBytes)) {
    if (reused) give_back_block(reused);
    if (bytes == 0) return CUDA_ERROR_INVALID_VALUE;
    reused = nullptr;
  }
  if (bytes > (std::size_t(1) << 62)) return CUDA_ERROR_OUT_OF_MEMORY;
  const std::size_t charged = rounded(bytes);
  const uint64_t capacity = Settings::instance().total_memory.load(std::memory_order_relaxed);
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (charged > capacity || used > capacity - charged) {
      if (reused) give_back_block(reused);
      return CUDA_ERROR_OUT_OF_MEMORY;
    }
  } while (!used_.compare_exchange_weak(used, used + charged, std::memory_order_relaxed));
  void* storage = reused ? reused : take_cached_storage(charged);
  if (!storage) storage = std::aligned_alloc(kDeviceAlignment, charged);
  if (!storage) {
    used_.fetch_sub(charged, std::memory_order_relaxed);
    return CUDA_ERROR_OUT_OF_MEMORY;
  }
  out = reinterpret_cast<uintptr_t>(storage);
  add(MemoryRange{out, bytes, kind, nullptr, 0, charged, pool});
  return CUDA_SUCCESS;
}

CUresult MemoryRegistry::allocate_host(std::size_t bytes, void*& out, unsigned flags) {
  if (bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  void* storage = std::aligned_alloc(kDeviceAlignment, rounded(bytes));
  if (!storage) return CUDA_ERROR_OUT_OF_MEMORY;
  out = storage;
  add(MemoryRange{reinterpret_cast<uintptr_t>(storage), bytes, MemoryKind::host, [storage] { std::free(storage); },
                  flags});
  return CUDA_SUCCESS;
}

// Large device buffers are kept mapped after their release and handed to the
// next allocation of the same size, as a device memory pool keeps its pages:
// a fresh mapping costs a page fault per page at first touch.
constexpr std::size_t kCacheableBytes = std::size_t(1) << 20;
constexpr std::size_t kCacheCapacity = std::size_t(1) << 30;

// Small blocks: up to 4 KiB, at most 256 of each size kept (under 9 MB in all).
constexpr std::size_t kSmallBytes = 4096;
constexpr std::size_t kSmallKept = 256;

void* MemoryRegistry::take_cached_storage(std::size_t charged) {
  if (charged <= kSmallBytes) {
    std::lock_guard lock(cache_mutex_);
    const std::size_t size_class = charged / kDeviceAlignment - 1;
    if (size_class >= small_storage_.size() || small_storage_[size_class].empty()) return nullptr;
    void* storage = small_storage_[size_class].back();
    small_storage_[size_class].pop_back();
    return storage;
  }
  if (charged < kCacheableBytes) return nullptr;
  std::lock_guard lock(cache_mutex_);
  auto it = cached_storage_.find(charged);
  if (it == cached_storage_.end()) return nullptr;
  void* storage = it->second;
  cached_storage_.erase(it);
  cached_bytes_ -= charged;
  return storage;
}

void MemoryRegistry::cache_storage(void* storage, std::size_t charged) {
  if (charged <= kSmallBytes) {
    std::lock_guard lock(cache_mutex_);
    if (small_storage_.empty()) small_storage_.resize(kSmallBytes / kDeviceAlignment);
    std::vector<void*>& kept = small_storage_[charged / kDeviceAlignment - 1];
    if (kept.size() < kSmallKept) {
      kept.push_back(storage);
      return;
    }
  } else if (charged >= kCacheableBytes && charged <= kCacheCapacity) {
    std::lock_guard lock(cache_mutex_);
    while (cached_bytes_ + charged > kCacheCapacity) {
      auto smallest = cached_storage_.begin();  // makes room for the larger block
      cached_bytes_ -= smallest->first;
      std::free(smallest->second);
      cached_storage_.erase(smallest);
    }
    cached_storage_.emplace(charged, storage);
    cached_bytes_ += charged;
    return;
  }
  std::free(storage);
}

void MemoryRegistry::add(MemoryRange range) {
  if (counted(range.kind)) count_created(ObjectKind::allocations);
  std::unique_lock lock(mutex_);
  if (spare_nodes_.empty()) {
    ranges_[range.base] = std::move(range);
  } else {
    RangeMap::node_type node = std::move(spare_nodes_.back());
    spare_nodes_.pop_back();
    node.key() = range.base;
    node.mapped() = std::move(range);
    auto placed = ranges_.insert(std::move(node));
    if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
  }
  additions_.fetch_add(1, std::memory_order_acq_rel);
}

namespace {
// What a thread looked up last: a range, valid while no range was removed
// since, and a gap between ranges, valid while none was added since.
struct LastLookup {
  const MemoryRegistry* registry = nullptr;
  uint64_t removals = 0, additions = 0;
  MemoryRegistry::Found found{};
  uintptr_t gap_begin = 0, gap_end = 0;  // [begin, end) holds no range
};
LastLookup& last_lookup() {
  __attribute__((tls_model("initial-exec"))) thread_local LastLookup last;
  return last;
}
}  // namespace

bool MemoryRegistry::contains(uintptr_t address, std::size_t bytes) const {
  const auto range = find(address);
  return range && bytes <= range->size - (address - range->base);
}

bool MemoryRegistry::is_host_allocation(const void* address) const {
  const auto range = find(reinterpret_cast<uintptr_t>(address));
  return range && (range->kind == MemoryKind::host || range->kind == MemoryKind::registered);
}

std::optional<MemoryRegistry::Found> MemoryRegistry::nearest(uintptr_t address) const {
  std::shared_lock lock(mutex_);
  auto next = ranges_.upper_bound(address);
  auto found = [](const MemoryRange& r) { return Found{r.base, r.size, r.kind, r.host_flags, r.module_constant}; };
  const MemoryRange* before = next == ranges_.begin() ? nullptr : &std::prev(next)->second;
  const MemoryRange* after = next == ranges_.end() ? nullptr : &next->second;
  if (before && address - before->base < before->size) return found(*before);
  if (before && (!after || address - (before->base + before->size) <= after->base - address)) return found(*before);
  if (after) return found(*after);
  return std::nullopt;
}

std::optional<MemoryRegistry::Found> MemoryRegistry::find(uintptr_t address) const {
  LastLookup& last = last_lookup();
  if (last.registry == this) {
    if (address - last.found.base < last.found.size && last.removals == removals_.load(std::memory_order_acquire))
      return last.found;
    if (address - last.gap_begin < last.gap_end - last.gap_begin &&
        last.additions == additions_.load(std::memory_order_acquire))
      return std::nullopt;
  }
  // Read before the lookup: a change after it makes what is kept stale.
  const uint64_t removals = removals_.load(std::memory_order_acquire);
  const uint64_t additions = additions_.load(std::memory_order_acquire);
  std::shared_lock lock(mutex_);
  auto next = ranges_.upper_bound(address);
  uintptr_t gap_begin = 0;
  last.registry = this;
  if (next != ranges_.begin()) {
    const MemoryRange& range = std::prev(next)->second;
    if (address - range.base < range.size) {
      last.removals = removals;
      last.found = Found{range.base, range.size, range.kind, range.host_flags, range.module_constant};
      return last.found;
    }
    gap_begin = range.base + range.size;
  }
  last.additions = additions;
  last.gap_begin = gap_begin;
  last.gap_end = next == ranges_.end() ? UINTPTR_MAX : next->first;
  return std::nullopt;
}

std::optional<MemoryRange> MemoryRegistry::take(uintptr_t base, std::initializer_list<MemoryKind> kinds) {
  std::unique_lock lock(mutex_);
  auto it = ranges_.find(base);
  if (it == ranges_.end()) return std::nullopt;
  bool allowed = false;
  for (MemoryKind kind : kinds) allowed = allowed || kind == it->second.kind;
  if (!allowed) return std::nullopt;
  RangeMap::node_type node = ranges_.extract(it);
  MemoryRange range = std::move(node.mapped());
  if (range.kind == MemoryKind::device || range.kind == MemoryKind::managed) {
    constexpr std::size_t kFreedKept = 256;
    const Found freed{range.base, range.size, range.kind, range.host_flags, range.module_constant};
    if (freed_.size() < kFreedKept) freed_.push_back(freed);
    else freed_[next_freed_] = freed;
    next_freed_ = (next_freed_ + 1) % kFreedKept;
  }
  constexpr std::size_t kSpareNodes = 64;
  if (spare_nodes_.size() < kSpareNodes) spare_nodes_.push_back(std::move(node));
  removals_.fetch_add(1, std::memory_order_acq_rel);
  return range;
}

std::optional<MemoryRegistry::Found> MemoryRegistry::freed(uintptr_t address) const {
  std::shared_lock lock(mutex_);
  for (std::size_t i = 0; i < freed_.size(); ++i) {
    const Found& range = freed_[(next_freed_ + freed_.size() - 1 - i) % freed_.size()];
    if (address - range.base < range.size) return range;
  }
  return std::nullopt;
}

void MemoryRegistry::release_storage(MemoryRange& range) {
  if (const std::size_t charged = std::exchange(range.charged, 0)) {
    cache_storage(reinterpret_cast<void*>(range.base), charged);
    used_.fetch_sub(charged, std::memory_order_relaxed);
  }
  if (range.release) range.release();
  range.release = nullptr;
  if (counted(range.kind)) count_destroyed(ObjectKind::allocations);
}

void MemoryRegistry::release_kept_block(MemoryRange& range) {
  used_.fetch_sub(std::exchange(range.charged, 0), std::memory_order_relaxed);
  count_destroyed(ObjectKind::allocations);
}

void MemoryRegistry::give_back_block(void* storage) { cache_storage(storage, kStreamBlockBytes); }

void MemoryRegistry::remove(uintptr_t base) {
  std::unique_lock lock(mutex_);
  ranges_.erase(base);
  removals_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace softgpu
