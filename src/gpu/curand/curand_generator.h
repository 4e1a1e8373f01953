#pragma once
// CurandError and a cuRAND generator handle.
#include <cstdint>

#include "gpu/curand/curand_table.h"
#include "gpu/lib/vendor_error.h"
#include "gpu/lib/vendor_handle.h"

namespace vorn::gpu::curand {

// The enumerator name of a cuRAND status, or null for an unknown value.
VORN_STATUS_NAME_LOOKUP(VORN_CURAND_STATUSES, curand_status_name, curandStatus_t)

using CurandError = lib::VendorError<lib::StatusTraits<curandStatus_t, "CurandError", curand_status_name>>;
template <class T>
using CurandResult = Result<T, CurandError>;

class CurandGenerator : public lib::VendorHandle<curandGenerator_t, CurandError, &sys::curandDestroyGenerator> {
 public:
  static CurandResult<CurandGenerator> create(curandRngType_t type = CURAND_RNG_PSEUDO_DEFAULT);

  CurandResult<void> set_seed(std::uint64_t seed);
  CurandResult<void> set_stream(CUstream stream);
  // Fills `count` floats of device memory at `output` with values in (0, 1].
  CurandResult<void> generate_uniform(CUdeviceptr output, std::size_t count);

 private:
  using VendorHandle::VendorHandle;
};

}  // namespace vorn::gpu::curand
