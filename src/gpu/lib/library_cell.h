#pragma once
// The once-only cell around one library's function table: empty, being
// initialised, ready. The first user initialises, concurrent first users wait
// for it; a failed initialisation (a fatal failure unwinding) leaves the cell
// empty so the next use searches again. Once ready the table never changes and
// is read without locks; the readiness test is one acquire load.
#include <atomic>
#include <cstddef>

namespace vorn::gpu::lib {

// A bound table: the open library handle and one entry per function, in the
// order of the library's function list.
template <std::size_t N>
struct FunctionTable {
  void* handle = nullptr;
  void* entries[N] = {};
};

template <class Table>
class LibraryCell {
 public:
  constexpr LibraryCell() = default;
  LibraryCell(const LibraryCell&) = delete;
  LibraryCell& operator=(const LibraryCell&) = delete;

  // The ready table; runs `init(table)` first when the cell is not ready.
  template <class Init>
  const Table& get(Init&& init) {
    if (state_.load(std::memory_order_acquire) == kReady) [[likely]]
      return table_;
    return initialise(init);
  }

  bool ready() const { return state_.load(std::memory_order_acquire) == kReady; }

 private:
  enum : int { kEmpty = 0, kInitialising = 1, kReady = 2 };

  template <class Init>
  const Table& initialise(Init& init) {
    for (;;) {
      int state = state_.load(std::memory_order_acquire);
      if (state == kReady) return table_;
      if (state == kEmpty && state_.compare_exchange_strong(state, kInitialising, std::memory_order_acquire)) break;
      if (state == kInitialising) state_.wait(kInitialising, std::memory_order_acquire);
    }
    try {
      table_ = Table{};
      init(table_);
    } catch (...) {
      table_ = Table{};
      state_.store(kEmpty, std::memory_order_release);
      state_.notify_all();
      throw;
    }
    state_.store(kReady, std::memory_order_release);
    state_.notify_all();
    return table_;
  }

  std::atomic<int> state_{kEmpty};
  Table table_{};
};

}  // namespace vorn::gpu::lib
