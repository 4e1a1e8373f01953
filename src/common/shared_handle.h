#pragma once
// The shared reference-counted handle used for contexts, streams and modules.
//
// A handle is the address of a control block: a 64-bit strong count, a 64-bit
// weak count, then the record. Host and plug-in compile this one definition,
// so a handle made on one side can be released on the other. Releasing the
// last strong reference runs the record's teardown (its destructor) after an
// acquire fence, then frees the block through the shared process heap.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#ifdef __has_feature
#if __has_feature(thread_sanitizer)
#define VORN_THREAD_SANITIZER 1
#endif
#endif

namespace vorn {

// Orders the teardown after every release of the count that reached zero.
// ThreadSanitizer does not model fences, so its builds use an acquire load of
// the count instead, which synchronizes with the same releases.
inline void acquire_before_teardown(const std::atomic<std::int64_t>& count) {
#ifdef VORN_THREAD_SANITIZER
  (void)count.load(std::memory_order_acquire);
#else
  (void)count;
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

template <class T>
struct ControlBlock {
  std::atomic<std::int64_t> strong;
  std::atomic<std::int64_t> weak;  // 1 while any strong reference exists; no weak references are handed out
  T record;

  template <class... Args>
  explicit ControlBlock(Args&&... args) : strong(1), weak(1), record(std::forward<Args>(args)...) {}
};
static_assert(sizeof(std::atomic<std::int64_t>) == 8);

template <class T>
class Shared {
 public:
  Shared() = default;
  template <class... Args>
  static Shared make(Args&&... args) {
    return Shared(new ControlBlock<T>(std::forward<Args>(args)...));
  }
  // Takes over one strong reference carried by a raw handle (may be null).
  static Shared from_raw(ControlBlock<T>* block) { return Shared(block); }
  // A new strong reference to a record that is known to live inside a control
  // block (records of shared types are only ever created through make()).
  static Shared from_record(const T* record) {
    static_assert(alignof(T) <= 16, "record offset below assumes 16-byte alignment at most");
    constexpr std::size_t kOffset = 16;  // two 8-byte counts precede the record
    auto* block = reinterpret_cast<ControlBlock<T>*>(reinterpret_cast<char*>(const_cast<T*>(record)) - kOffset);
    Shared result(block);
    result.retain();
    return result;
  }
  // Gives up this reference as a raw handle without releasing it.
  ControlBlock<T>* into_raw() && { return std::exchange(block_, nullptr); }

  Shared(const Shared& other) : block_(other.block_) { retain(); }
  Shared& operator=(const Shared& other) {
    if (this != &other) {
      Shared copy(other);
      swap(copy);
    }
    return *this;
  }
  Shared(Shared&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Shared& operator=(Shared&& other) noexcept {
    if (this != &other) {
      reset();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  ~Shared() { reset(); }

  void swap(Shared& other) noexcept { std::swap(block_, other.block_); }
  explicit operator bool() const { return block_ != nullptr; }
  T* get() const { return block_ ? &block_->record : nullptr; }
  T& operator*() const { return block_->record; }
  T* operator->() const { return &block_->record; }
  ControlBlock<T>* raw() const { return block_; }
  std::int64_t strong_count() const { return block_ ? block_->strong.load(std::memory_order_relaxed) : 0; }
  bool same_as(const Shared& other) const { return block_ == other.block_; }

  // Releases this reference now; the last one runs the teardown.
  void reset() {
    ControlBlock<T>* block = std::exchange(block_, nullptr);
    if (block == nullptr) return;
    if (block->strong.fetch_sub(1, std::memory_order_release) != 1) return;
    acquire_before_teardown(block->strong);
    block->record.~T();
    if (block->weak.fetch_sub(1, std::memory_order_release) == 1) {
      acquire_before_teardown(block->weak);
      ::operator delete(static_cast<void*>(block), sizeof(ControlBlock<T>));
    }
  }

 private:
  explicit Shared(ControlBlock<T>* block) : block_(block) {}
  void retain() {
    if (block_ == nullptr) return;
    std::int64_t old = block_->strong.fetch_add(1, std::memory_order_relaxed);
    // The count must never pass the largest signed 64-bit value.
    if (old == std::numeric_limits<std::int64_t>::max() || old < 0) std::abort();
  }
  ControlBlock<T>* block_ = nullptr;
};

}  // namespace vorn
