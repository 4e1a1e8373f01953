#pragma once
// RuntimeError: a failing CUDA runtime status. Its name and description come
// from the runtime itself (cudaGetErrorName, cudaGetErrorString), so using
// them opens the runtime library.
#include <string>

#include "common/error_object.h"
#include "common/result.h"
#include "gpu/runtime/runtime_functions.h"

namespace vorn::gpu::runtime {

class RuntimeError {
 public:
  explicit RuntimeError(cudaError_t status) : status_(status) {}
  cudaError_t status() const { return status_; }

  const char* error_name() const;
  const char* error_string() const;
  // RuntimeError(NAME, "description"); a runtime that gives no text for the
  // status is a broken environment and fails fatally.
  std::string to_string() const;
  Error to_error() const { return Error(to_string()); }

  friend bool operator==(const RuntimeError& a, const RuntimeError& b) { return a.status_ == b.status_; }

  static Result<void, RuntimeError> check(cudaError_t status) {
    if (status == cudaSuccess) return {};
    return fail(RuntimeError(status));
  }

 private:
  cudaError_t status_;
};

template <class T>
using RuntimeResult = Result<T, RuntimeError>;

}  // namespace vorn::gpu::runtime
