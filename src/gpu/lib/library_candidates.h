#pragma once
// The file names under which a GPU library is searched, and the fatal failure
// raised when none of them opens.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::gpu::lib {

// The thirteen candidate file names for one base name, in search order.
std::vector<std::string> get_lib_name_candidates(std::string_view base_name);

// The candidates of every base name, concatenated in order.
std::vector<std::string> candidates_for(std::span<const char* const> base_names);

// The fatal failure for a library that no candidate opened. Does not return.
[[noreturn]] void panic_no_lib_found(std::string_view base_name, std::span<const std::string> candidates);

}  // namespace vorn::gpu::lib
