/*
 * Turns CUDA source into PTX by taking one NVRTC program through create, compile, read and
 * destroy. Input that the C interface cannot carry is refused through fatal(), while NVRTC's own
 * failures come back as a CompileError variant that tells which step failed. The program handle
 * never leaves the call that created it.
 */
#include "gpu/nvrtc/compile.h"

#include <climits>

#include "common/fatal.h"
#include "gpu/nvrtc/nvrtc_table.h"

namespace vorn::gpu::nvrtc {
namespace {

// Reads a text of the program whose size NVRTC reports first (log or PTX);
// the size includes the terminating NUL.
template <class SizeFn, class TextFn>
Result<std::string, NvrtcError> read_text(nvrtcProgram program, SizeFn size_of, TextFn text_of) {
  std::size_t size = 0;
  VORN_TRY(NvrtcError::check(size_of(program, &size)));
  // Sized with the NUL included so that NVRTC has room to write it; "hello" reports 6 and the
  // resize below cuts it to 5.
  std::string text(size, '\0');
  if (size == 0) return text;
  VORN_TRY(NvrtcError::check(text_of(program, text.data())));
  text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));
  return text;
}

Result<std::string, NvrtcError> program_log(nvrtcProgram program) {
  return read_text(program, sys::nvrtcGetProgramLogSize, sys::nvrtcGetProgramLog);
}
Result<std::string, NvrtcError> program_ptx(nvrtcProgram program) {
  return read_text(program, sys::nvrtcGetPTXSize, sys::nvrtcGetPTX);
}

}  // namespace

Result<std::string, CompileError> compile_ptx(std::string_view source) { return compile_ptx_with_options(source, {}); }

Result<std::string, CompileError> compile_ptx_with_options(std::string_view source,
                                                           const std::vector<std::string>& options) {
  // The source is handed over as a C string, so an embedded NUL would silently cut off the rest.
  if (source.find('\0') != std::string_view::npos) fatal("CUDA source text passed to NVRTC contains a NUL byte");
  if (options.size() > static_cast<std::size_t>(INT_MAX)) fatal("Too many NVRTC options");
  const std::string source_text(source);
  nvrtcProgram program = nullptr;
  nvrtcResult status = sys::nvrtcCreateProgram(&program, source_text.c_str(), "program.cu", 0, nullptr, nullptr);
  if (status != NVRTC_SUCCESS) return fail(CompileError(compile_errors::CreationError{NvrtcError(status)}));

  // The pointers borrow the caller's strings, so options must stay unchanged until the compile
  // call returns.
  std::vector<const char*> option_texts;
  for (const std::string& option : options) {
    if (option.find('\0') != std::string::npos) {
      // fatal() does not return and finish does not exist yet, so the program is released here
      // first.
      sys::nvrtcDestroyProgram(&program);
      fatal("NVRTC option contains a NUL byte");
    }
    option_texts.push_back(option.c_str());
  }

  // Every path below releases the program; the first failure wins.
  auto finish = [&](Result<std::string, CompileError> outcome) -> Result<std::string, CompileError> {
    nvrtcResult destroyed = sys::nvrtcDestroyProgram(&program);
    // A destroy failure replaces a success, dropping the finished PTX, but never hides an earlier
    // error.
    if (outcome.ok() && destroyed != NVRTC_SUCCESS)
      return fail(CompileError(compile_errors::DestroyError{NvrtcError(destroyed)}));
    return outcome;
  };

  status = sys::nvrtcCompileProgram(program, static_cast<int>(option_texts.size()), option_texts.data());
  if (status != NVRTC_SUCCESS) {
    // The log belongs to the program, so it is read before finish destroys it. If the read fails,
    // GetLogError carries that status and the compile status is not kept.
    auto log = program_log(program);
    if (!log.ok()) return finish(fail(CompileError(compile_errors::GetLogError{log.error()})));
    return finish(
        fail(CompileError(compile_errors::CompileError{NvrtcError(status), options, std::move(log).value()})));
  }
  auto ptx = program_ptx(program);
  if (!ptx.ok()) return finish(fail(CompileError(compile_errors::GetPtxError{ptx.error()})));
  return finish(std::move(ptx).value());
}

}  // namespace vorn::gpu::nvrtc
