// The reader of a plug-in file's dynamic symbols (host/budgeted_image.h) on
// arbitrary bytes. It must never crash or read outside the file, and every
// counter it places must lie, whole, inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/budgeted_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vorn::host::ReadAt read_at = [&](std::uint64_t offset, void* out, std::size_t length) {
    if (offset > size || length > size - offset) std::abort();  // the reader checks bounds first
    std::memcpy(out, data + offset, length);
    return true;
  };
  auto symbols = vorn::host::read_plugin_symbols("input", size, read_at);
  if (!symbols.ok()) return 0;
  const vorn::host::CounterPlaces& places = symbols->counters;
  if (!places[vorn::host::kFuelRemaining].in_file) std::abort();  // the budget always has a place
  for (const vorn::host::CounterPlace& place : places)
    if (place.in_file && (place.offset > size || size - place.offset < sizeof(std::uint64_t))) std::abort();
  return 0;
}
