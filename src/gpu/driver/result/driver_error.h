#pragma once
// DriverError: a failing driver status (never CUDA_SUCCESS), including the
// layer's own VORN_ERROR_OUT_OF_FUEL (1000).
#include <string>

#include "common/error_object.h"
#include "common/result.h"
#include "cuda_abi/driver_types.h"

// The layer's own status: metered GPU work ran out of fuel. Never produced by a driver.
inline constexpr CUresult VORN_ERROR_OUT_OF_FUEL = 1000;

namespace vorn::gpu {

class DriverError {
 public:
  explicit DriverError(CUresult code) : code_(code) {}
  CUresult code() const { return code_; }

  // The status name from the layer's own table (never asked of the driver).
  const char* name() const;
  // cuGetErrorName / cuGetErrorString, or the layer's texts for code 1000.
  Result<const char*, DriverError> error_name() const;
  Result<const char*, DriverError> error_string() const;
  // DriverError(NAME, "description"), with non-printable bytes escaped.
  std::string to_string() const;
  // The error object whose message is the text form.
  Error to_error() const { return Error(to_string()); }

  friend bool operator==(const DriverError& a, const DriverError& b) { return a.code_ == b.code_; }

 private:
  CUresult code_;
};

template <class T>
using DriverResult = Result<T, DriverError>;

// Status 0 gives success; any other status an error holding it.
inline DriverResult<void> check(CUresult status) {
  if (status == CUDA_SUCCESS) return {};
  return fail(DriverError(status));
}

}  // namespace vorn::gpu
