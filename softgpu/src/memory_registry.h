#pragma once
// Every address range the device knows: device, managed and page-locked host
// allocations, mapped external memory and module globals. Each address given
// to a copy, set or free is checked here before memory is touched.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "cuda_abi/driver_types.h"

namespace softgpu {

struct MemoryPool;

// host: page-locked by the driver; registered: the caller's memory, page-locked by cuMemHostRegister.
enum class MemoryKind { device, managed, host, registered, mapped, module_global };

struct MemoryRange {
  uintptr_t base = 0;
  std::size_t size = 0;
  MemoryKind kind = MemoryKind::device;
  // Gives the storage back (frees it, unmaps it); empty for module globals
  // and for the registry's own device storage (`charged` says its size).
  std::function<void()> release;
  unsigned host_flags = 0;       // a page-locked host allocation's CU_MEMHOSTALLOC_* flags
  std::size_t charged = 0;       // device storage the registry made: its rounded size, counted against the capacity
  MemoryPool* pool = nullptr;    // the memory pool that counts it (cuMemAllocAsync), else none
  bool module_constant = false;  // a module's __constant__ variable
};

class MemoryRegistry {
 public:
  static MemoryRegistry& instance() {
    static MemoryRegistry* registry = new MemoryRegistry;  // never destroyed: late frees still validate
    return *registry;
  }

  // Device allocations (device and managed kinds) count against the device's capacity.
  // `reused`: storage of a released small block to take instead of new storage.
  CUresult allocate(std::size_t bytes, MemoryKind kind, uintptr_t& out, MemoryPool* pool = nullptr,
                    void* reused = nullptr);
  CUresult allocate_host(std::size_t bytes, void*& out, unsigned flags = 0);
  void add(MemoryRange range);  // ranges the registry does not allocate (mapped, globals)

  // True when [address, address + bytes) lies inside one live range.
  bool contains(uintptr_t address, std::size_t bytes) const;
  bool is_host_allocation(const void* address) const;  // inside a page-locked host range
  // The live range that holds `address`: its start, size and kind.
  struct Found {
    uintptr_t base;
    std::size_t size;
    MemoryKind kind;
    unsigned host_flags;
    bool module_constant;
  };
  std::optional<Found> find(uintptr_t address) const;
  // The live range that holds `address`, else the one whose end or start is nearest to it.
  std::optional<Found> nearest(uintptr_t address) const;

  // The most recently freed device or managed range that held `address`
  // (of the last few hundred freed), for the checker's reports.
  std::optional<Found> freed(uintptr_t address) const;

  // Takes the range that starts exactly at `base` and has one of the given
  // kinds out of the registry; its storage is released by `release_storage`.
  std::optional<MemoryRange> take(uintptr_t base, std::initializer_list<MemoryKind> kinds);
  void release_storage(MemoryRange& range);
  // Small device blocks: a released one (its range taken out) may be kept by
  // a stream for its next allocations, no longer counted as used meanwhile.
  static constexpr std::size_t kStreamBlockBytes = 256;
  static bool is_stream_block(const MemoryRange& range) {
    return range.kind == MemoryKind::device && range.charged == kStreamBlockBytes && !range.release;
  }
  // The accounting of release_storage for a block a stream keeps.
  void release_kept_block(MemoryRange& range);
  // A kept block the stream no longer needs.
  void give_back_block(void* storage);
  void remove(uintptr_t base);  // drops a range without releasing storage (module globals)

  std::size_t device_bytes_used() const { return used_.load(std::memory_order_relaxed); }
  // How many ranges were removed so far: what a caller found stays live while it stands.
  uint64_t removals() const { return removals_.load(std::memory_order_acquire); }

 private:
  void* take_cached_storage(std::size_t charged);
  void cache_storage(void* storage, std::size_t charged);

  using RangeMap = std::map<uintptr_t, MemoryRange>;

  mutable std::shared_mutex mutex_;
  // Counts of removed and added ranges: what a thread looked up last stays
  // good while they stand (memory_registry.cpp).
  std::atomic<uint64_t> removals_{0}, additions_{0};
  RangeMap ranges_;
  // Nodes of removed ranges, kept for the next additions (under mutex_): a
  // stream's small allocations and releases then allocate no map node.
  std::vector<RangeMap::node_type> spare_nodes_;
  // The last freed device and managed ranges, oldest overwritten first (under mutex_).
  std::vector<Found> freed_;
  std::size_t next_freed_ = 0;
  std::mutex cache_mutex_;
  std::multimap<std::size_t, void*> cached_storage_;  // released device storage kept mapped, by size
  std::size_t cached_bytes_ = 0;
  // Released small device blocks by size class (256 bytes each), for the
  // next allocation of their size: no aligned allocation per word.
  std::vector<std::vector<void*>> small_storage_;  // under cache_mutex_
  std::atomic<std::size_t> used_{0};
};

}  // namespace softgpu
