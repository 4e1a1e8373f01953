// Every name the toolkit's cuda.h maps a driver function to is exported
// wherever the software GPU implements that function: the header is read at
// test time, so a newer toolkit is checked against its own list.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

struct Mapping {
  std::string name;    // what a program writes
  std::string target;  // the versioned name the header substitutes
  std::string form;    // "_ptds", "_ptsz" or empty: the per-thread form the header may pick
};

std::vector<Mapping> header_mappings(const std::string& path) {
  std::ifstream in(path);
  // "#define cuX cuX_v2" and "#define cuX __CUDA_API_PTDS(cuX_v2)", one to a line
  const std::regex mapping(R"(^\s*#define[ \t]+(cu\w+)[ \t]+(?:__CUDA_API_(PTDS|PTSZ)\((cu\w+)\)|(cu\w+))[ \t]*$)");
  // A name the header defines itself (a static inline wrapper) is no export.
  const std::regex inline_definition(R"(^\s*static\s+inline\s+CUresult\s+(cu\w+)\s*\(.*)");
  std::vector<Mapping> found;
  std::set<std::string> defined_inline;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (line.find("static") != std::string::npos && std::regex_match(line, m, inline_definition))
      defined_inline.insert(m[1]);
    if (line.find("#define") == std::string::npos || !std::regex_match(line, m, mapping)) continue;
    if (m[2].matched) found.push_back({m[1], m[3], m[2] == "PTDS" ? "_ptds" : "_ptsz"});
    else found.push_back({m[1], m[4], ""});
  }
  std::erase_if(found, [&](const Mapping& mapping) { return defined_inline.count(mapping.target) > 0; });
  return found;
}

TEST(ToolkitHeader, EveryMappedNameOfAnImplementedFunctionIsExported) {
  const auto mappings = header_mappings(VORN_CUDA_HEADER);
  ASSERT_GT(mappings.size(), 100u) << "the header's mappings were not found in " << VORN_CUDA_HEADER;
  void* library = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  const auto exported = [&](const std::string& name) { return dlsym(library, name.c_str()) != nullptr; };
  int implemented = 0;
  for (const Mapping& m : mappings) {
    const bool any = exported(m.name) || exported(m.target) || (!m.form.empty() && exported(m.target + m.form));
    if (!any) continue;  // a function the software GPU does not implement
    ++implemented;
    EXPECT_TRUE(exported(m.target)) << m.name << " is implemented, but " << m.target << " is not exported";
    if (!m.form.empty())
      EXPECT_TRUE(exported(m.target + m.form))
          << m.name << " is implemented, but " << m.target + m.form << " is not exported";
  }
  EXPECT_GT(implemented, 40) << "too few of the header's functions found: is this the software GPU?";
  dlclose(library);
}

}  // namespace
