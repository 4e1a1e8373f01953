#pragma once
// Records every dlopen made by the GPU layer in this test process (the test
// executables link with --wrap=dlopen), so tests see which names were tried.
#include <string>
#include <vector>

namespace vorn::gpu::testing {

struct DlopenCall {
  std::string name;
  int mode;
  bool opened;
};

std::vector<DlopenCall> dlopen_calls();
std::vector<std::string> dlopen_names();
void clear_dlopen_calls();

// File names (not paths) of the shared objects mapped into this process.
std::vector<std::string> mapped_object_names();
bool is_mapped(const std::string& file_name_prefix);

}  // namespace vorn::gpu::testing
