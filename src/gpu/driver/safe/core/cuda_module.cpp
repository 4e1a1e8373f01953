#include "gpu/driver/safe/core/cuda_module.h"

#include <string>

#include "common/fatal.h"
#include "gpu/driver/result/module.h"
#include "gpu/driver/safe/core/utf8_text.h"

namespace vorn::gpu {

CudaModule::~CudaModule() {
  context_->record_err(context_->bind_to_thread());
  context_->record_err(result::module::unload(handle_));
}

DriverResult<CudaFunction> CudaModule::load_function(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) fatal("kernel name contains a NUL byte");
  const std::string terminated(name);
  VORN_TRY_ASSIGN(CUfunction function, result::module::get_function(handle_, terminated.c_str()));
  return CudaFunction(Shared<CudaModule>::from_record(this), function);
}

DriverResult<Shared<CudaModule>> CudaContext::load_module(const Ptx& ptx) {
  VORN_TRY(bind_to_thread());
  const std::string& contents = ptx.contents();
  auto loaded = [&]() -> DriverResult<CUmodule> {
    switch (ptx.form()) {
      case Ptx::Form::image: return result::module::load_data(contents.data());
      case Ptx::Form::source:
        if (contents.find('\0') != std::string::npos) fatal("module source text contains a NUL byte");
        return result::module::load_data(contents.c_str());
      case Ptx::Form::file:
        if (!utf8::is_valid(contents)) fatal("module path is not valid UTF-8");
        if (contents.find('\0') != std::string::npos) fatal("module path contains a NUL byte");
        return result::module::load(contents.c_str());
    }
    fatal("unknown module image form");
  }();
  VORN_TRY_ASSIGN(CUmodule module, std::move(loaded));
  return Shared<CudaModule>::make(Shared<CudaContext>::from_record(this), module);
}

}  // namespace vorn::gpu
