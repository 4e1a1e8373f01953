/*
 * Wraps the runtime's status-plus-output-pointer queries as RuntimeResult values. The integer
 * queries share query_int, which checks the status before handing out the value; device_properties
 * first asks for the runtime version, because the record it fills depends on it.
 */
#include "gpu/runtime/device_query.h"

#include "gpu/runtime/runtime_wrappers.h"

namespace vorn::gpu::runtime {
namespace {

constexpr int kFirstRuntimeWithThisLayout = 13000;

template <class F>
RuntimeResult<int> query_int(F query) {
  int value = 0;
  VORN_TRY(RuntimeError::check(query(&value)));
  return value;
}

}  // namespace

RuntimeResult<int> device_count() {
  return query_int([](int* v) { return sys::cudaGetDeviceCount(v); });
}
RuntimeResult<int> runtime_version() {
  return query_int([](int* v) { return sys::cudaRuntimeGetVersion(v); });
}
RuntimeResult<int> driver_version() {
  return query_int([](int* v) { return sys::cudaDriverGetVersion(v); });
}

RuntimeResult<int> device_attribute(cudaDeviceAttr attribute, int device) {
  return query_int([&](int* v) { return sys::cudaDeviceGetAttribute(v, attribute, device); });
}

RuntimeResult<cudaDeviceProp> device_properties(int device) {
  VORN_TRY_ASSIGN(int version, runtime_version());
  // Release 12.9 reports 12090 and is refused before the record is passed out; 13.0 reports 13000
  // and goes on.
  if (version < kFirstRuntimeWithThisLayout) return fail(RuntimeError(cudaErrorNotSupported));
  cudaDeviceProp properties{};
  VORN_TRY(RuntimeError::check(sys::cudaGetDeviceProperties(&properties, device)));
  return properties;
}

}  // namespace vorn::gpu::runtime
