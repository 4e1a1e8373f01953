// Every function the toolkit's cuda.h declares is exported, in every form the
// header can name it (after its version mapping, with and without the
// per-thread default stream, and the older versions it keeps for the
// driver's own use), and cuGetProcAddress gives the same entry point for the
// name a program writes. The header's list is its own: the build runs the
// preprocessor over cuda.h once per form (VORN_CUDA_DECLARATIONS), so a newer
// toolkit is checked against its own declarations.
#include <cuda.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The functions one preprocessed form of the header declares; a function the
// header defines itself (static inline) is no export.
std::set<std::string> declared_functions(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const std::regex declaration(R"((static\s+inline\s+)?\bCUresult\s+(cu\w+)\s*\()");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), declaration); it != std::sregex_iterator(); ++it)
    if (!(*it)[1].matched) names.insert((*it)[2]);
  return names;
}

std::vector<std::string> declaration_files() {
  std::vector<std::string> files;
  std::stringstream list(VORN_CUDA_DECLARATIONS);
  for (std::string file; std::getline(list, file, '|');) files.push_back(file);
  return files;
}

// "#define cuX cuX_v2" and "#define cuX __CUDA_API_PTSZ(cuX_v2)": the name a program writes, and what it means.
std::map<std::string, std::string> versioned_names(const std::string& header) {
  std::ifstream in(header);
  const std::regex mapping(R"(^\s*#define[ \t]+(cu\w+)[ \t]+(?:__CUDA_API_PT(?:DS|SZ)\((cu\w+)\)|(cu\w+))[ \t]*$)");
  std::map<std::string, std::string> found;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (line.find("#define") == std::string::npos || !std::regex_match(line, m, mapping)) continue;
    const std::string target = m[2].matched ? m[2].str() : m[3].str();
    // Only versions of one function: cuGraphInstantiate's mapping names another function.
    if (target.rfind(m[1].str() + "_v", 0) == 0) found.emplace(m[1], target);
  }
  return found;
}

struct Driver {
  void* library = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD);
  ~Driver() {
    if (library) dlclose(library);
  }
  void* find(const std::string& name) const { return dlsym(library, name.c_str()); }
};

TEST(ToolkitHeader, EveryDeclaredFunctionIsExported) {
  const Driver driver;
  ASSERT_NE(driver.library, nullptr);
  std::set<std::string> all;
  for (const std::string& file : declaration_files()) {
    const std::set<std::string> names = declared_functions(file);
    EXPECT_GT(names.size(), 300u) << "too few declarations in " << file;
    all.insert(names.begin(), names.end());
  }
  for (const std::string& name : all) EXPECT_NE(driver.find(name), nullptr) << name << " is declared but not exported";
}

TEST(ToolkitHeader, ProcAddressGivesTheExportOfEveryDeclaredName) {
  const Driver driver;
  ASSERT_NE(driver.library, nullptr);
  const std::map<std::string, std::string> versions = versioned_names(VORN_CUDA_HEADER);
  ASSERT_GT(versions.size(), 50u) << "the header's version mappings were not found";
  // The plain form: what a program compiled without per-thread default streams calls.
  const std::set<std::string> plain = declared_functions(declaration_files().at(0));
  const std::set<std::string> per_thread = declared_functions(declaration_files().at(1));
  std::set<std::string> bases;
  for (const auto& [base, target] : versions)
    if (plain.count(target)) bases.insert(base);
  for (const std::string& name : plain)
    if (!versions.count(name) && name.find("_v") == std::string::npos) bases.insert(name);
  // A newer version the header declares under its own name (cuCtxSynchronize_v2) is what
  // cuGetProcAddress gives for the base at this toolkit's version, as the driver does.
  std::erase_if(bases, [&](const std::string& base) { return !versions.count(base) && plain.count(base + "_v2"); });
  for (const std::string& base : bases) {
    const auto mapped = versions.find(base);
    const std::string target = mapped == versions.end() ? base : mapped->second;
    void* function = nullptr;
    CUdriverProcAddressQueryResult status{};
    ASSERT_EQ(cuGetProcAddress(base.c_str(), &function, CUDA_VERSION, CU_GET_PROC_ADDRESS_DEFAULT, &status),
              CUDA_SUCCESS)
        << base << ": query status " << status;
    EXPECT_EQ(function, driver.find(target)) << base << " should give " << target;
    // A program compiled with per-thread default streams calls target_ptds / target_ptsz.
    for (const char* suffix : {"_ptds", "_ptsz"}) {
      if (!per_thread.count(target + suffix)) continue;
      ASSERT_EQ(cuGetProcAddress(base.c_str(), &function, CUDA_VERSION, CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM,
                                 &status),
                CUDA_SUCCESS);
      EXPECT_EQ(function, driver.find(target + suffix)) << base << " per thread should give " << target << suffix;
    }
  }
}

}  // namespace
