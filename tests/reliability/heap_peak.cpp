/*
 * Counts the bytes allocated and freed while a callback runs, through process-wide sanitizer hooks
 * that feed shared atomics, and returns the highest sum; built without those sanitizers, nothing
 * feeds the counters and the peak is 0.
 */
#include "heap_peak.h"

#include <atomic>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_HEAP_HOOKS 1
#endif
#endif

#ifdef VORN_HEAP_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace vorn::reliability {
namespace {

std::atomic<bool> watching{false};
std::atomic<std::int64_t> in_use{0};
std::atomic<std::int64_t> peak{0};

#ifdef VORN_HEAP_HOOKS
void on_malloc(const volatile void*, std::size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  // fetch_add returns the value before the addition, so the size is added again: 100 in use plus a
  // block of 50 gives 150.
  const std::int64_t now = in_use.fetch_add(std::int64_t(size), std::memory_order_relaxed) + std::int64_t(size);
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored a peak at
  // least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
void on_free(const volatile void* pointer) {
  if (!watching.load(std::memory_order_relaxed) || pointer == nullptr) return;
  // Blocks allocated before the watch began count as negative use; the peak
  // is therefore measured against the use at the start.
  in_use.fetch_sub(std::int64_t(__sanitizer_get_allocated_size(const_cast<const void*>(pointer))),
                   std::memory_order_relaxed);
}
const bool kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
#endif

}  // namespace

bool heap_peak_available() {
#ifdef VORN_HEAP_HOOKS
  return kHooksInstalled;
#else
  return false;
#endif
}

std::int64_t heap_peak_of(const std::function<void()>& work) {
  // The counters are shared, so calls must not overlap.
  in_use.store(0);
  peak.store(0);
  watching.store(true);
  work();
  watching.store(false);
  return peak.load();
}

}  // namespace vorn::reliability
