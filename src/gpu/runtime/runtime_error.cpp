/*
 * Turns a runtime status into text by asking the runtime library for its name and description,
 * which to_string joins into one quoted form.
 */
#include "gpu/runtime/runtime_error.h"

#include "common/fatal.h"
#include "gpu/lib/escaped_text.h"
#include "gpu/runtime/runtime_wrappers.h"

namespace vorn::gpu::runtime {

const char* RuntimeError::error_name() const { return sys::cudaGetErrorName(status_); }
const char* RuntimeError::error_string() const { return sys::cudaGetErrorString(status_); }

std::string RuntimeError::to_string() const {
  const char* name = error_name();
  const char* description = error_string();
  // Both pointers are checked before use, because appending a null C string is undefined.
  if (name == nullptr || description == nullptr)
    fatal("The CUDA runtime gave no text for status " + std::to_string(status_));
  std::string out = "RuntimeError(";
  out += name;
  out += ", ";
  lib::append_quoted(out, description);
  out += ')';
  return out;
}

}  // namespace vorn::gpu::runtime
