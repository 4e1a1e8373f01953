#include "gpu/curand/curand_generator.h"

#include <utility>

#include "gpu/curand/curand_table.h"

namespace vorn::gpu::curand {

const char* curand_status_name(curandStatus_t status) {
  switch (status) {
    case 0: return "CURAND_STATUS_SUCCESS";
    case 100: return "CURAND_STATUS_VERSION_MISMATCH";
    case 101: return "CURAND_STATUS_NOT_INITIALIZED";
    case 102: return "CURAND_STATUS_ALLOCATION_FAILED";
    case 103: return "CURAND_STATUS_TYPE_ERROR";
    case 104: return "CURAND_STATUS_OUT_OF_RANGE";
    case 105: return "CURAND_STATUS_LENGTH_NOT_MULTIPLE";
    case 106: return "CURAND_STATUS_DOUBLE_PRECISION_REQUIRED";
    case 201: return "CURAND_STATUS_LAUNCH_FAILURE";
    case 202: return "CURAND_STATUS_PREEXISTING_FAILURE";
    case 203: return "CURAND_STATUS_INITIALIZATION_FAILED";
    case 204: return "CURAND_STATUS_ARCH_MISMATCH";
    case 999: return "CURAND_STATUS_INTERNAL_ERROR";
    default: return nullptr;
  }
}

CurandResult<CurandGenerator> CurandGenerator::create(curandRngType_t type) {
  curandGenerator_t generator = nullptr;
  VORN_TRY(CurandError::check(sys::curandCreateGenerator(&generator, type)));
  return CurandGenerator(generator);
}

CurandGenerator::CurandGenerator(CurandGenerator&& other) noexcept
    : generator_(std::exchange(other.generator_, nullptr)) {}

CurandGenerator& CurandGenerator::operator=(CurandGenerator&& other) noexcept {
  if (this != &other) {
    (void)destroy();
    generator_ = std::exchange(other.generator_, nullptr);
  }
  return *this;
}

CurandGenerator::~CurandGenerator() { (void)destroy(); }

CurandResult<void> CurandGenerator::destroy() {
  if (generator_ == nullptr) return {};
  return CurandError::check(sys::curandDestroyGenerator(std::exchange(generator_, nullptr)));
}

CurandResult<void> CurandGenerator::set_seed(std::uint64_t seed) {
  return CurandError::check(sys::curandSetPseudoRandomGeneratorSeed(generator_, seed));
}

CurandResult<void> CurandGenerator::set_stream(CUstream stream) {
  return CurandError::check(sys::curandSetStream(generator_, stream));
}

CurandResult<void> CurandGenerator::generate_uniform(CUdeviceptr output, std::size_t count) {
  return CurandError::check(
      sys::curandGenerateUniform(generator_, reinterpret_cast<float*>(static_cast<std::uintptr_t>(output)), count));
}

}  // namespace vorn::gpu::curand
