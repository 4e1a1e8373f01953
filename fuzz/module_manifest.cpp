// The reader of kernel module manifests on arbitrary text: it gives a
// manifest whose file names are plain names, or an error that says why.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/module_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = vorn::host::parse_module_manifest(text);
  if (manifest.ok()) {
    for (const std::string* name : {&manifest->cpu_module, &manifest->ptx})
      if (name->empty() || name->find('/') != std::string::npos || *name == "..") std::abort();
  } else if (manifest.error().message().empty()) {
    std::abort();
  }
  return 0;
}
