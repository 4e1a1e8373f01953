// The reader of plug-in headers on arbitrary bytes: it accepts only a 64-bit
// little-endian ELF shared library header, and otherwise says why not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "host/elf_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto why = vorn::host::foreign_plugin_header(std::span(data, size));
  if (!why && (size < vorn::host::kPluginHeaderBytes || std::memcmp(data,
                                                                    "\x7f"
                                                                    "ELF\x02\x01",
                                                                    6) != 0))
    std::abort();
  if (why && why->empty()) std::abort();
  return 0;
}
