#pragma once
// NvrtcError (one NVRTC status, "NvrtcError(NAME)") and CompileError, the
// failure of a runtime compilation, with its five variants.
#include <string>
#include <variant>
#include <vector>

#include "gpu/lib/vendor_error.h"
#include "gpu/nvrtc/nvrtc_functions.h"

namespace vorn::gpu::nvrtc {

// The enumerator name of an NVRTC status, or null for an unknown value.
VORN_STATUS_NAME_LOOKUP(VORN_NVRTC_STATUSES, nvrtc_status_name, nvrtcResult)

using NvrtcError = lib::VendorError<lib::StatusTraits<nvrtcResult, "NvrtcError", nvrtc_status_name>>;

namespace compile_errors {
struct CreationError {
  NvrtcError nvrtc;
};
struct CompileError {
  NvrtcError nvrtc;
  std::vector<std::string> options;
  std::string log;
};
struct GetLogError {
  NvrtcError nvrtc;
};
struct GetPtxError {
  NvrtcError nvrtc;
};
struct DestroyError {
  NvrtcError nvrtc;
};
}  // namespace compile_errors

class CompileError {
 public:
  using Variant = std::variant<compile_errors::CreationError, compile_errors::CompileError, compile_errors::GetLogError,
                               compile_errors::GetPtxError, compile_errors::DestroyError>;

  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&>>>
  CompileError(V&& variant) : variant_(std::forward<V>(variant)) {}

  const Variant& variant() const { return variant_; }
  // The NVRTC status inside whichever variant this is.
  const NvrtcError& nvrtc() const;
  // The variant name and its contents, e.g.
  // CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: ["-arch=compute_80"], log: "..." }
  std::string to_string() const;
  Error to_error() const { return Error(to_string()); }

 private:
  Variant variant_;
};

}  // namespace vorn::gpu::nvrtc
