#include "gpu/nvrtc/nvrtc_error.h"

#include "gpu/lib/escaped_text.h"

namespace vorn::gpu::nvrtc {

const char* nvrtc_status_name(nvrtcResult status) {
  static constexpr const char* kNames[] = {
      "NVRTC_SUCCESS",
      "NVRTC_ERROR_OUT_OF_MEMORY",
      "NVRTC_ERROR_PROGRAM_CREATION_FAILURE",
      "NVRTC_ERROR_INVALID_INPUT",
      "NVRTC_ERROR_INVALID_PROGRAM",
      "NVRTC_ERROR_INVALID_OPTION",
      "NVRTC_ERROR_COMPILATION",
      "NVRTC_ERROR_BUILTIN_OPERATION_FAILURE",
      "NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION",
      "NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION",
      "NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID",
      "NVRTC_ERROR_INTERNAL_ERROR",
      "NVRTC_ERROR_TIME_FILE_WRITE_FAILED",
      "NVRTC_ERROR_NO_PCH_CREATE_ATTEMPTED",
      "NVRTC_ERROR_PCH_CREATE_HEAP_EXHAUSTED",
      "NVRTC_ERROR_PCH_CREATE",
      "NVRTC_ERROR_CANCELLED",
      "NVRTC_ERROR_TIME_TRACE_FILE_WRITE_FAILED",
  };
  if (status < 0 || static_cast<std::size_t>(status) >= std::size(kNames)) return nullptr;
  return kNames[status];
}

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string wrapped(const char* variant, const NvrtcError& error) {
  return std::string(variant) + "(" + error.to_string() + ")";
}

}  // namespace

const NvrtcError& CompileError::nvrtc() const {
  return std::visit([](const auto& v) -> const NvrtcError& { return v.nvrtc; }, variant_);
}

std::string CompileError::to_string() const {
  return std::visit(
      Overloaded{
          [](const compile_errors::CreationError& e) { return wrapped("CreationError", e.nvrtc); },
          [](const compile_errors::GetLogError& e) { return wrapped("GetLogError", e.nvrtc); },
          [](const compile_errors::GetPtxError& e) { return wrapped("GetPtxError", e.nvrtc); },
          [](const compile_errors::DestroyError& e) { return wrapped("DestroyError", e.nvrtc); },
          [](const compile_errors::CompileError& e) {
            std::string out = "CompileError { nvrtc: " + e.nvrtc.to_string() + ", options: [";
            for (std::size_t i = 0; i < e.options.size(); ++i) {
              if (i != 0) out += ", ";
              lib::append_quoted(out, e.options[i]);
            }
            out += "], log: ";
            lib::append_quoted(out, e.log);
            out += " }";
            return out;
          },
      },
      variant_);
}

}  // namespace vorn::gpu::nvrtc
