#pragma once
// InlineList<T, N>: a list of plain values whose first N live inside the
// object, so a launch's parameters and events allocate nothing in the common
// case; past N they move to the heap.
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace vorn::gpu {

template <class T, std::size_t N>
class InlineList {
  static_assert(std::is_trivially_copyable_v<T>, "plain values only");

 public:
  void push_back(T value) {
    if (size_ == N && spilled_.empty()) spilled_.assign(inline_.begin(), inline_.end());
    if (spilled_.empty()) inline_[size_] = value;
    else spilled_.push_back(value);
    ++size_;
  }
  T* data() { return spilled_.empty() ? inline_.data() : spilled_.data(); }
  std::span<const T> view() const { return {spilled_.empty() ? inline_.data() : spilled_.data(), size_}; }

 private:
  std::array<T, N> inline_{};
  std::vector<T> spilled_;
  std::size_t size_ = 0;
};

}  // namespace vorn::gpu
