#pragma once
// One GPU library as the layer holds it: its base names, its function list and
// the once-only cell of its table. Instances are constant-initialised globals,
// so a wrapper may run at any time, even during static initialisation.
#include <cstddef>
#include <span>

#include "gpu/lib/library_cell.h"
#include "gpu/lib/library_loader.h"

namespace vorn::gpu::lib {

template <std::size_t N>
class BoundLibrary {
 public:
  using Table = FunctionTable<N>;

  constexpr BoundLibrary(std::span<const char* const> base_names, std::span<const char* const> function_names)
      : base_names_(base_names), function_names_(function_names) {}

  // The ready table, opening and binding the library on first use.
  const Table& table() {
    return cell_.get([this](Table& table) {
      table.handle = open_and_bind(LibraryDescription{base_names_, function_names_}, table.entries);
    });
  }
  bool ready() const { return cell_.ready(); }

 private:
  std::span<const char* const> base_names_;
  std::span<const char* const> function_names_;
  LibraryCell<Table> cell_;
};

}  // namespace vorn::gpu::lib
