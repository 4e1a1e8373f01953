#pragma once
// Opens a GPU library by its candidate names and binds its function table.
#include <cstddef>
#include <span>

namespace vorn::gpu::lib {

struct LibraryDescription {
  std::span<const char* const> base_names;      // searched in this order
  std::span<const char* const> function_names;  // ascending byte order
};

// Tries each candidate with dlopen(RTLD_LAZY); binds every function of the
// first one that opens into `entries` (same order as the names) and returns
// the handle, which stays open for the life of the process. Fatal failure when
// no candidate opens or the opened library lacks a function (the library is
// then closed; no later candidate is tried).
void* open_and_bind(const LibraryDescription& library, void** entries);

// True when the names are in strictly ascending byte order (the binding order).
constexpr bool names_ascending(std::span<const char* const> names) {
  auto less = [](const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
  };
  for (std::size_t i = 1; i < names.size(); ++i)
    if (!less(names[i - 1], names[i])) return false;
  return true;
}

}  // namespace vorn::gpu::lib
