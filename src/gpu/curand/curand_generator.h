#pragma once
// CurandError and a cuRAND generator handle.
#include <cstdint>

#include "gpu/curand/curand_functions.h"
#include "gpu/lib/vendor_error.h"

namespace vorn::gpu::curand {

// The enumerator name of a cuRAND status, or null for an unknown value.
const char* curand_status_name(curandStatus_t status);

struct CurandErrorTraits {
  using Status = curandStatus_t;
  static constexpr const char* type_name = "CurandError";
  static const char* status_name(Status status) { return curand_status_name(status); }
};

using CurandError = lib::VendorError<CurandErrorTraits>;
template <class T>
using CurandResult = Result<T, CurandError>;

class CurandGenerator {
 public:
  static CurandResult<CurandGenerator> create(curandRngType_t type = CURAND_RNG_PSEUDO_DEFAULT);
  CurandGenerator(CurandGenerator&& other) noexcept;
  CurandGenerator& operator=(CurandGenerator&& other) noexcept;
  CurandGenerator(const CurandGenerator&) = delete;
  CurandGenerator& operator=(const CurandGenerator&) = delete;
  ~CurandGenerator();  // a failure to destroy is dropped; call destroy() to see it

  CurandResult<void> destroy();
  CurandResult<void> set_seed(std::uint64_t seed);
  CurandResult<void> set_stream(CUstream stream);
  // Fills `count` floats of device memory at `output` with values in (0, 1].
  CurandResult<void> generate_uniform(CUdeviceptr output, std::size_t count);
  curandGenerator_t raw() const { return generator_; }

 private:
  explicit CurandGenerator(curandGenerator_t generator) : generator_(generator) {}
  curandGenerator_t generator_ = nullptr;
};

}  // namespace vorn::gpu::curand
