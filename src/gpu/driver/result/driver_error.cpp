#include "gpu/driver/result/driver_error.h"

#include "gpu/driver/sys/driver_wrappers.h"
#include "gpu/lib/escaped_text.h"

namespace vorn::gpu {
namespace {

constexpr const char* kOutOfFuelName = "VORN_ERROR_OUT_OF_FUEL";
constexpr const char* kOutOfFuelDescription = "ran out of fuel";
constexpr const char* kNoDescription = "<Failure when calling cuGetErrorString()>";
// The name given to a status the layer does not know; the text form adds the value.
constexpr const char* kUnknownName = "UNKNOWN_STATUS";

const char* known_name(CUresult code) {
  if (code == VORN_ERROR_OUT_OF_FUEL) return kOutOfFuelName;
  return driver_status_name(code);
}

}  // namespace

const char* DriverError::name() const {
  const char* known = known_name(code_);
  return known != nullptr ? known : kUnknownName;
}

Result<const char*, DriverError> DriverError::error_name() const {
  if (code_ == VORN_ERROR_OUT_OF_FUEL) return kOutOfFuelName;
  const char* text = nullptr;
  CUresult status = sys::cuGetErrorName(code_, &text);
  if (status != CUDA_SUCCESS) return fail(DriverError(status));
  return text;
}

Result<const char*, DriverError> DriverError::error_string() const {
  if (code_ == VORN_ERROR_OUT_OF_FUEL) return kOutOfFuelDescription;
  const char* text = nullptr;
  CUresult status = sys::cuGetErrorString(code_, &text);
  if (status != CUDA_SUCCESS) return fail(DriverError(status));
  return text;
}

std::string DriverError::to_string() const {
  std::string out = "DriverError(";
  if (known_name(code_) != nullptr) {
    out += name();
  } else {
    out += kUnknownName;
    out += '_';
    out += std::to_string(code_);
  }
  out += ", ";
  auto description = error_string();
  const char* text = description.ok() && description.value() != nullptr ? description.value() : kNoDescription;
  lib::append_quoted(out, text);
  out += ')';
  return out;
}

}  // namespace vorn::gpu
