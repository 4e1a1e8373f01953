/*
 * Builds the list of file names to try for a library, and the message for when none of them opens.
 * Each base name expands to the same fixed spellings around the release constants, and several
 * base names are joined into one list whose order is the search order.
 */
#include "gpu/lib/library_candidates.h"

#include "common/fatal.h"

namespace vorn::gpu::lib {
namespace {

// The release the layer is built for: pointer width, CUDA major and minor.
constexpr std::string_view kWidth = "64";
constexpr std::string_view kMajor = "12";
constexpr std::string_view kMinor = "6";

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

std::vector<std::string> get_lib_name_candidates(std::string_view base_name) {
  const std::string lib = concat({"lib", base_name});
  const std::string wide = concat({lib, kWidth});
  // For "cuda" the list starts libcuda.so, libcuda64.so, libcuda64_12.so, libcuda64_126.so,
  // libcuda64_126_0.so, libcuda64_120_6.so. The unversioned names stand first, so they win over a
  // versioned file when both would open.
  return {
      concat({lib, ".so"}),
      concat({wide, ".so"}),
      concat({wide, "_", kMajor, ".so"}),
      concat({wide, "_", kMajor, kMinor, ".so"}),
      concat({wide, "_", kMajor, kMinor, "_0.so"}),
      concat({wide, "_", kMajor, "0_", kMinor, ".so"}),
      concat({wide, "_10.so"}),
      concat({wide, "_", kMajor, "0_0.so"}),
      concat({wide, "_9.so"}),
      concat({lib, ".so.", kMajor}),
      concat({lib, ".so.11"}),
      concat({lib, ".so.10"}),
      concat({lib, ".so.1"}),
  };
}

std::vector<std::string> candidates_for(std::span<const char* const> base_names) {
  std::vector<std::string> all;
  for (const char* base : base_names) {
    std::vector<std::string> names = get_lib_name_candidates(base);
    // All names of one base come before those of the next: "cuda" and "nvcuda" give 26 entries,
    // with libnvcuda.so at index 13.
    all.insert(all.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  }
  return all;
}

// Only base_name is shown as the library's name, although the candidates may cover several base
// names.
void panic_no_lib_found(std::string_view base_name, std::span<const std::string> candidates) {
  std::string message = "Unable to dynamically load the \"";
  message += base_name;
  message += "\" shared library - searched for library names: [";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != 0) message += ", ";
    message += '"';
    message += candidates[i];
    message += '"';
  }
  message +=
      "]. Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If the shared library is "
      "present on the system under a different name than one of those listed above, please open a GitHub issue.";
  fatal(message);
}

}  // namespace vorn::gpu::lib
