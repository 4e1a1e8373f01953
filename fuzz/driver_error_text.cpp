// The DriverError text form for arbitrary status values: always
// "DriverError(NAME, \"...\")" with printable bytes only.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/driver/result/driver_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uint32_t)) return 0;
  std::uint32_t code;
  std::memcpy(&code, data, sizeof code);
  if (code == 0) return 0;  // a DriverError never holds success
  std::string text = vorn::gpu::DriverError(code).to_string();
  if (text.rfind("DriverError(", 0) != 0 || text.back() != ')') std::abort();
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) std::abort();
  return 0;
}
