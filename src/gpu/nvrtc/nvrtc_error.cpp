/*
 * Renders a compilation failure as text and reaches the status inside it, dispatching on the
 * variant held. Variants with only a status share one short form; a failed compile also shows its
 * options and log.
 */
#include "gpu/nvrtc/nvrtc_error.h"

#include "gpu/lib/escaped_text.h"

namespace vorn::gpu::nvrtc {
namespace {

// Merges several lambdas into one overload set for std::visit; a variant that no lambda accepts
// would not compile.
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
  // Relies on every alternative having a member nvrtc. The reference points into variant_, so it
  // is valid no longer than this CompileError.
  return std::visit([](const auto& v) -> const NvrtcError& { return v.nvrtc; }, variant_);
}

std::string CompileError::to_string() const {
  return std::visit(Overloaded{
                        [](const compile_errors::CreationError& e) { return wrapped("CreationError", e.nvrtc); },
                        [](const compile_errors::GetLogError& e) { return wrapped("GetLogError", e.nvrtc); },
                        [](const compile_errors::GetPtxError& e) { return wrapped("GetPtxError", e.nvrtc); },
                        [](const compile_errors::DestroyError& e) { return wrapped("DestroyError", e.nvrtc); },
                        [](const compile_errors::CompileError& e) {
                          std::string out = "CompileError { nvrtc: " + e.nvrtc.to_string() + ", options: [";
                          // Options -a and -b give options: ["-a", "-b"], and an empty list gives
                          // options: [].
                          for (std::size_t i = 0; i < e.options.size(); ++i) {
                            if (i != 0) out += ", ";
                            lib::append_quoted(out, e.options[i]);
                          }
                          out += "], log: ";
                          // Quoting turns the log's line breaks into \n, which keeps the whole
                          // text on one line.
                          lib::append_quoted(out, e.log);
                          out += " }";
                          return out;
                        },
                    },
                    variant_);
}

}  // namespace vorn::gpu::nvrtc
