#pragma once
// Ptx: the module image that CudaContext::load_module accepts, in one of three
// forms: compiled image bytes, module source text, or the path of a file.
#include <string>
#include <utility>

namespace vorn::gpu {

class Ptx {
 public:
  enum class Form { image, source, file };

  // Compiled image, passed to the driver unchanged (a NUL always follows the
  // bytes in memory, so text images are terminated too).
  static Ptx from_image(std::string bytes) { return Ptx(Form::image, std::move(bytes)); }
  // Module source text; must not contain NUL.
  static Ptx from_src(std::string text) { return Ptx(Form::source, std::move(text)); }
  // Path of a module file; must be UTF-8 without NUL.
  static Ptx from_file(std::string path) { return Ptx(Form::file, std::move(path)); }

  Form form() const { return form_; }
  const std::string& contents() const { return contents_; }

 private:
  Ptx(Form form, std::string contents) : form_(form), contents_(std::move(contents)) {}
  Form form_;
  std::string contents_;
};

}  // namespace vorn::gpu
