#include "gpu/cublaslt/cublaslt_handle.h"

#include <utility>

#include "gpu/cublaslt/cublaslt_table.h"

namespace vorn::gpu::cublaslt {

CublasResult<CublasLtHandle> CublasLtHandle::create() {
  cublasLtHandle_t handle = nullptr;
  VORN_TRY(CublasError::check(sys::cublasLtCreate(&handle)));
  return CublasLtHandle(handle);
}

CublasLtHandle::CublasLtHandle(CublasLtHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

CublasLtHandle& CublasLtHandle::operator=(CublasLtHandle&& other) noexcept {
  if (this != &other) {
    (void)destroy();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

CublasLtHandle::~CublasLtHandle() { (void)destroy(); }

CublasResult<void> CublasLtHandle::destroy() {
  if (handle_ == nullptr) return {};
  return CublasError::check(sys::cublasLtDestroy(std::exchange(handle_, nullptr)));
}

}  // namespace vorn::gpu::cublaslt
