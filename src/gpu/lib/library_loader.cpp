/*
 * Opens the first library file that loads, then resolves every listed function in it. Either step
 * ends in a fatal failure instead of returning a partly bound table.
 */
#include "gpu/lib/library_loader.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include "common/fatal.h"
#include "gpu/lib/library_candidates.h"

namespace vorn::gpu::lib {
namespace {

void* open_first_candidate(std::span<const char* const> base_names) {
  std::vector<std::string> candidates = candidates_for(base_names);
  for (const std::string& name : candidates) {
    if (void* handle = dlopen(name.c_str(), RTLD_LAZY)) return handle;
    dlerror();  // discard the loader's message and try the next name
  }
  // base_names must not be empty, since front() names the library in the message.
  panic_no_lib_found(base_names.front(), candidates);
}

void bind_all(void* handle, std::span<const char* const> names, void** entries) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    dlerror();  // clear any earlier state so a failure below is this lookup's
    void* entry = dlsym(handle, names[i]);
    if (entry == nullptr) {
      const char* reason = dlerror();
      // The reason is copied into the message before dlclose, which may overwrite the loader's
      // error text.
      std::string message = "Expected symbol in library: dlsym failed: ";
      message += reason != nullptr ? reason : names[i];
      dlclose(handle);
      fatal(message);
    }
    // Index i is the name's place in the list, which is how a wrapper finds its entry.
    entries[i] = entry;
  }
}

}  // namespace

void* open_and_bind(const LibraryDescription& library, void** entries) {
  void* handle = open_first_candidate(library.base_names);
  bind_all(handle, library.function_names, entries);
  return handle;
}

}  // namespace vorn::gpu::lib
