#pragma once
// The peak of this process's heap use while a piece of work runs, seen
// through the sanitizer allocator's hooks. Without a sanitizer allocator
// there is nothing to watch and `available()` is false.
#include <cstdint>
#include <functional>

namespace vorn::reliability {

bool heap_peak_available();
// Bytes allocated at once during `work`, beyond what was in use before it.
std::int64_t heap_peak_of(const std::function<void()>& work);

}  // namespace vorn::reliability
