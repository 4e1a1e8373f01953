// entry_point's hyperparameter parsing through the built plug-in (loaded with
// dlopen, as a host does). Every text gives either the solver's answer or the
// barrier's error; the process must survive and the storage must be released
// exactly once (LeakSanitizer and ASan watch both).
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "entry_point/plugin_abi.h"

namespace {
vorn::EntryPointFn load_entry_point() {
  void* library = dlopen(VORN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load the plug-in: %s\n", dlerror());
    std::abort();
  }
  auto* fuel = static_cast<std::int64_t*>(dlsym(library, "__fuel_remaining"));
  if (fuel != nullptr) *fuel = INT64_MAX / 2;  // parsing, not the budget, is under test
  return reinterpret_cast<vorn::EntryPointFn>(dlsym(library, "entry_point"));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vorn::EntryPointFn entry = load_entry_point();
  char* storage = static_cast<char*>(::operator new(size == 0 ? 1 : size));
  if (size != 0) std::memcpy(storage, data, size);
  vorn::HyperparameterText text{storage, size, size == 0 ? 1 : size};
  vorn::ErrorObject* result = entry(nullptr, nullptr, text, nullptr, nullptr, nullptr);
  if (result == nullptr) std::abort();  // the retired solver never succeeds
  vorn::Error error = vorn::Error::adopt(result);
  std::string_view message = error.message();
  if (message != "This algorithm is no longer compatible." && message != "Panic occurred calling solve_challenge")
    std::abort();
  return 0;
}
