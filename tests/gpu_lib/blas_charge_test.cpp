// The BLAS charge of every cuBLAS wrapper, against the stand-in cuBLAS (a null
// handle fails, any other succeeds). Runs in its own process with the
// stand-in's folder on LD_LIBRARY_PATH.
#include <dlfcn.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "gpu/counters/rtsig_fuel.h"
#include "gpu/cublas/blas_charge.h"
#include "gpu/cublas/cublas_handle.h"
#include "gpu/cublas/cublas_wrappers.h"

namespace vorn::gpu::cublas {
namespace {

// Creation goes through a charged wrapper. Called before charge_of it has no effect on the result,
// since charge_of drains the fuel first; called inside, it adds 5 fuel and the cublasCreate_v2
// constant.
cublasHandle_t fake_handle() {
  cublasHandle_t handle = nullptr;
  EXPECT_EQ(sys::cublasCreate_v2(&handle), CUBLAS_STATUS_SUCCESS);
  return handle;
}

// The mix is the XOR of the signature before and after. Each call XORs in its function's constant,
// so the mix does not depend on call order, and two calls of one function cancel out.
struct Charge {
  std::int64_t fuel;
  std::uint64_t signature_mix;
};

// The fuel and signature change of running `call`.
Charge charge_of(const std::function<void()>& call) {
  // Taking the fuel resets the counter, so the second take below sees only what the call used. The
  // signature is not reset, which is why its old value is kept and XORed out.
  RTSigFuel::take_fuel_used();
  const std::uint64_t before = RTSigFuel::runtime_signature();
  call();
  return {RTSigFuel::take_fuel_used(), RTSigFuel::runtime_signature() ^ before};
}

cublasStatus_t sgemm(cublasHandle_t handle, int m, int n, int k) {
  return sys::cublasSgemm_v2(handle, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, nullptr, nullptr, m, nullptr, k, nullptr,
                             nullptr, m);
}

TEST(BlasCharge, TwoCallsAddTenWhetherTheySucceedOrFail) {
  cublasHandle_t handle = fake_handle();
  // Each status starts as the opposite of what is expected, so a call that never ran cannot pass.
  cublasStatus_t failed = CUBLAS_STATUS_SUCCESS, succeeded = CUBLAS_STATUS_NOT_INITIALIZED;
  Charge charge = charge_of([&] {
    failed = sys::cublasSetStream_v2(nullptr, nullptr);
    succeeded = sys::cublasSetPointerMode_v2(handle, CUBLAS_POINTER_MODE_HOST);
  });
  EXPECT_EQ(failed, CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(succeeded, CUBLAS_STATUS_SUCCESS);
  // Two calls at the flat charge of 5; the failed one costs as much as the successful one.
  EXPECT_EQ(charge.fuel, 10);
  EXPECT_EQ(charge.signature_mix,
            blas_signature_constant("cublasSetStream_v2") ^ blas_signature_constant("cublasSetPointerMode_v2"));
}

struct SgemmCase {
  int m, n, k;
  std::int64_t fuel;
};

class SgemmCharge : public ::testing::TestWithParam<SgemmCase> {};

// Runs each case with a working handle and with a null one, so the charge is shown not to depend
// on the outcome. Both handles are made before charge_of starts, so the creation is not counted.
TEST_P(SgemmCharge, IsFiveTimesTheDimensionsAndAlwaysMixesItsConstant) {
  const SgemmCase c = GetParam();
  for (cublasHandle_t handle : {fake_handle(), cublasHandle_t{nullptr}}) {
    Charge charge = charge_of([&] { (void)sgemm(handle, c.m, c.n, c.k); });
    EXPECT_EQ(charge.fuel, c.fuel);
    EXPECT_EQ(charge.signature_mix, blas_signature_constant("cublasSgemm_v2"));
  }
}

// The rule is 5·m·n·k: 2, 3, 4 gives 5·24 = 120, and a zero dimension gives 0. 65536·65536·2 is
// 2^33, times 5 is 42949672960, which needs 64-bit arithmetic. In 2, -3, -4 the product is a
// positive 24, so each dimension's sign has to be checked, not the product's: the answer is 5, not
// 120. INT_MAX cubed is near 2^93 and ends at INT64_MAX.
INSTANTIATE_TEST_SUITE_P(Dimensions, SgemmCharge,
                         ::testing::Values(SgemmCase{2, 3, 4, 120}, SgemmCase{1, 1, 1, 5}, SgemmCase{0, 3, 4, 0},
                                           SgemmCase{2, 0, 4, 0}, SgemmCase{2, 3, 0, 0},
                                           SgemmCase{65536, 65536, 2, 42949672960},
                                           // invalid dimensions cost the flat charge instead of refunding fuel
                                           SgemmCase{-1, 3, 4, 5}, SgemmCase{2, -3, -4, 5},
                                           // a product past 64 bits saturates instead of wrapping
                                           SgemmCase{INT_MAX, INT_MAX, INT_MAX, INT64_MAX}),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

// The name must match the wrapped function's exactly, because the expected signature constant is
// computed from it.
struct OtherForm {
  const char* name;
  std::function<cublasStatus_t(cublasHandle_t)> call;
};

// Each entry must succeed with a non-null handle and make exactly one charged call, or the fuel
// sum in the test below no longer holds.
std::vector<OtherForm> other_forms() {
  // 2×3×4 products: cublasSgemm_v2 would charge 120 for these.
  return {
      {"cublasDgemm_v2",
       [](cublasHandle_t h) {
         return sys::cublasDgemm_v2(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, 2, nullptr, 4, nullptr,
                                    nullptr, 2);
       }},
      {"cublasSgemm_v2_64",
       [](cublasHandle_t h) {
         return sys::cublasSgemm_v2_64(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, 2, nullptr, 4, nullptr,
                                       nullptr, 2);
       }},
      {"cublasSgemmBatched",
       [](cublasHandle_t h) {
         // The last argument is a batch count of 7. The charge stays at 5, so it scales neither
         // with the batch nor with the dimensions.
         return sys::cublasSgemmBatched(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, 2, nullptr, 4, nullptr,
                                        nullptr, 2, 7);
       }},
      {"cublasSgemmBatched_64",
       [](cublasHandle_t h) {
         return sys::cublasSgemmBatched_64(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, 2, nullptr, 4,
                                           nullptr, nullptr, 2, 7);
       }},
      {"cublasSgemmStridedBatched",
       [](cublasHandle_t h) {
         // The strides are the sizes of one matrix: 2×4 = 8 for A, 4×3 = 12 for B and 2×3 = 6 for
         // C, followed by the batch count of 7.
         return sys::cublasSgemmStridedBatched(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, 2, 8, nullptr, 4,
                                               12, nullptr, nullptr, 2, 6, 7);
       }},
      {"cublasSgemmStridedBatched_64",
       [](cublasHandle_t h) {
         return sys::cublasSgemmStridedBatched_64(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, 2, 8, nullptr,
                                                  4, 12, nullptr, nullptr, 2, 6, 7);
       }},
      {"cublasSgemmEx",
       [](cublasHandle_t h) {
         return sys::cublasSgemmEx(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, CUDA_R_32F, 2, nullptr,
                                   CUDA_R_32F, 4, nullptr, nullptr, CUDA_R_32F, 2);
       }},
      {"cublasSgemmEx_64",
       [](cublasHandle_t h) {
         return sys::cublasSgemmEx_64(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, CUDA_R_32F, 2, nullptr,
                                      CUDA_R_32F, 4, nullptr, nullptr, CUDA_R_32F, 2);
       }},
      {"cublasSgemv_v2",
       [](cublasHandle_t h) {
         return sys::cublasSgemv_v2(h, CUBLAS_OP_N, 2, 3, nullptr, nullptr, 2, nullptr, 1, nullptr, nullptr, 1);
       }},
  };
}

// Besides the flat charge, this checks that no two functions share a constant; if they did,
// swapping one for the other would leave the signature the same.
TEST(BlasCharge, EveryOtherFormIsChargedFiveWithItsOwnConstant) {
  std::set<std::uint64_t> mixes;
  for (const OtherForm& form : other_forms()) {
    Charge charge = charge_of([&] { EXPECT_EQ(form.call(fake_handle()), CUBLAS_STATUS_SUCCESS) << form.name; });
    EXPECT_EQ(charge.fuel, 5 + 5) << form.name;  // the create in fake_handle() is a BLAS call too
    EXPECT_EQ(charge.signature_mix, blas_signature_constant(form.name) ^ blas_signature_constant("cublasCreate_v2"))
        << form.name;
    mixes.insert(blas_signature_constant(form.name));
  }
  // cublasSgemm_v2 is not among the other forms because its charge follows the dimensions, but its
  // constant must differ from theirs too. A set drops duplicates, so any collision makes it
  // smaller than the number of forms plus one.
  mixes.insert(blas_signature_constant("cublasSgemm_v2"));
  EXPECT_EQ(mixes.size(), other_forms().size() + 1);
}

TEST(BlasCharge, OneFunctionCalledTwiceLeavesTheSignatureUnchanged) {
  cublasHandle_t handle = fake_handle();
  Charge charge = charge_of([&] {
    (void)sgemm(handle, 2, 3, 4);
    (void)sgemm(nullptr, 2, 3, 4);
  });
  // Fuel adds up, 120 + 120, although the second call fails on its null handle. The constant is
  // XORed in twice and so returns the signature to where it was.
  EXPECT_EQ(charge.fuel, 240);
  EXPECT_EQ(charge.signature_mix, 0u);
}

TEST(BlasCharge, CompositeOperationsChargeOncePerBlasFunction) {
  const float one = 1.0f;
  // An optional lets both the creation and the destruction happen inside a measured call.
  std::optional<CublasHandle> handle;
  Charge create = charge_of([&] {
    auto made = CublasHandle::create();
    ASSERT_TRUE(made.ok());
    handle.emplace(std::move(made).value());
  });
  // A total of 5 also shows that the moved-from handle, destroyed at the end of the lambda, makes
  // no cuBLAS call; a second call would raise it to 10.
  EXPECT_EQ(create.fuel, 5);

  EXPECT_EQ(charge_of([&] { EXPECT_TRUE(handle->set_stream(nullptr).ok()); }).fuel, 5);
  EXPECT_EQ(charge_of([&] { EXPECT_TRUE(handle->set_pointer_mode(CUBLAS_POINTER_MODE_HOST).ok()); }).fuel, 5);
  EXPECT_EQ(charge_of([&] { EXPECT_TRUE(handle->sgemv(CUBLAS_OP_N, 2, 3, &one, 0, 2, 0, 1, &one, 0, 1).ok()); }).fuel,
            5);
  // The method passes its dimensions on to cublasSgemm_v2, so it costs 5·2·3·4 = 120, while the
  // gemv above stays at the flat 5.
  EXPECT_EQ(charge_of([&] {
              EXPECT_TRUE(handle->sgemm(CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, &one, 0, 2, 0, 4, &one, 0, 2).ok());
            }).fuel,
            120);
  // Resetting the optional runs the handle's destructor, whose single cublasDestroy_v2 is charged
  // like a direct call.
  Charge destroy = charge_of([&] { handle.reset(); });
  EXPECT_EQ(destroy.fuel, 5);
  EXPECT_EQ(destroy.signature_mix, blas_signature_constant("cublasDestroy_v2"));
}

TEST(BlasCharge, FailuresBecomeCublasErrors) {
  // Destroying explicitly leaves an object whose handle can no longer be used. The later call
  // still reaches cuBLAS, and its status comes back as an error value instead of a fatal failure.
  CublasHandle unusable = std::move(CublasHandle::create()).value();
  ASSERT_TRUE(unusable.destroy().ok());
  auto result = unusable.set_stream(nullptr);  // the handle is gone: cuBLAS reports it
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)");
}

// In a fresh process: the call that opens the library is charged like any other.
TEST(BlasChargeFirstCall, IsChargedLikeAnyOther) {
  // Holds only if no wrapper ran earlier in this process. The call below passes a null handle for
  // the same reason: fake_handle() would itself open the library.
  EXPECT_FALSE(sys::library_ready());
  Charge charge = charge_of([&] { EXPECT_EQ(sgemm(nullptr, 2, 3, 4), CUBLAS_STATUS_NOT_INITIALIZED); });
  EXPECT_TRUE(sys::library_ready());
  EXPECT_EQ(charge.fuel, 120);
  EXPECT_EQ(charge.signature_mix, blas_signature_constant("cublasSgemm_v2"));
}

// In a process without any cuBLAS: the charge comes before the library is
// even looked for.
TEST(BlasChargeWithoutLibrary, ChargesBeforeLoading) {
  // Probes the loader's path directly, without the wrappers, so neither the fuel nor the library
  // state is touched.
  if (void* system_cublas = dlopen("libcublas.so", RTLD_LAZY)) {
    dlclose(system_cublas);
    GTEST_SKIP() << "cuBLAS is installed on the loader's default path, so no process here lacks it";
  }
  std::string message;
  Charge charge = charge_of([&] {
    // The exception is caught inside the measured call; if it escaped, charge_of would never get
    // to read the fuel and signature.
    try {
      (void)sgemm(nullptr, 2, 3, 4);
    } catch (const FatalFailure& failure) {
      message = failure.message();
    }
  });
  EXPECT_EQ(charge.fuel, 120);
  EXPECT_EQ(charge.signature_mix, blas_signature_constant("cublasSgemm_v2"));
  // rfind with position 0 matches at the start only, so this is a prefix test; the list of
  // searched names that follows is left open.
  EXPECT_EQ(message.rfind("Unable to dynamically load the \"cublas\" shared library", 0), 0u) << message;
}

}  // namespace
}  // namespace vorn::gpu::cublas
