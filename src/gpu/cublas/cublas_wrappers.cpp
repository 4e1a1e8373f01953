/*
 * Generates the cuBLAS wrappers from the function list: each computes its fuel from its own
 * arguments, charges it, then jumps through the table entry of the same index. Because the charge
 * comes first, a failing call is charged too.
 */
#include "gpu/cublas/cublas_wrappers.h"

#include "gpu/counters/rtsig_fuel.h"
#include "gpu/cublas/blas_charge.h"
#include "gpu/cublas/cublas_table.h"

namespace vorn::gpu::cublas {

void charge_blas_call(sys::entry::Index function, std::int64_t fuel) {
  RTSigFuel::add_fuel_used(fuel);
  // The constants and the table indices come from the same function list, which keeps them
  // aligned.
  RTSigFuel::mix_signature(kBlasConstants[function]);
}

namespace sys {
namespace {

// The fuel of one call: 5, except cublasSgemm_v2.
template <entry::Index>
struct CallFuel {
  static std::int64_t of(const auto&...) { return kBlasCallFuel; }
};
template <>
struct CallFuel<entry::cublasSgemm_v2> {
  // The int dimensions widen to 64 bits before multiplying; 2, 3 and 4 cost 5·2·3·4 = 120.
  static std::int64_t of(cublasHandle_t, cublasOperation_t, cublasOperation_t, int m, int n, int k, const auto&...) {
    return sgemm_fuel(m, n, k);
  }
};

}  // namespace

#define VORN_CUBLAS_CHARGED_(ret, name, params, args)                             \
  ret name params {                                                               \
    charge_blas_call(entry::name, CallFuel<entry::name>::of args);                \
    return reinterpret_cast<entry::name##_fn>(culib().entries[entry::name]) args; \
  }
VORN_CUBLAS_FUNCTIONS(VORN_CUBLAS_CHARGED_)
#undef VORN_CUBLAS_CHARGED_

}  // namespace sys
}  // namespace vorn::gpu::cublas
