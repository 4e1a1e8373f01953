/*
 * Renders a library status as text; type "NvrtcError" with a null name and value 99 gives
 * "NvrtcError(UNKNOWN_STATUS_99)".
 */
#include "gpu/lib/vendor_error.h"

namespace vorn::gpu::lib {

std::string status_text(const char* type_name, const char* status_name, long long value) {
  std::string out = type_name;
  out += '(';
  if (status_name != nullptr) {
    out += status_name;
  } else {
    out += "UNKNOWN_STATUS_";
    out += std::to_string(value);
  }
  out += ')';
  return out;
}

}  // namespace vorn::gpu::lib
