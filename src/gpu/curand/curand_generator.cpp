/*
 * Wraps a cuRAND generator: create it, set its seed and stream, then fill device memory with
 * uniform floats, with each status checked.
 */
#include "gpu/curand/curand_generator.h"

#include "gpu/curand/curand_table.h"

namespace vorn::gpu::curand {

CurandResult<CurandGenerator> CurandGenerator::create(curandRngType_t type) {
  curandGenerator_t generator = nullptr;
  VORN_TRY(CurandError::check(sys::curandCreateGenerator(&generator, type)));
  return CurandGenerator(generator);
}

CurandResult<void> CurandGenerator::set_seed(std::uint64_t seed) {
  return CurandError::check(sys::curandSetPseudoRandomGeneratorSeed(raw(), seed));
}

CurandResult<void> CurandGenerator::set_stream(CUstream stream) {
  return CurandError::check(sys::curandSetStream(raw(), stream));
}

// The count is in floats, not bytes: 1024 needs a device buffer of at least 4096 bytes.
CurandResult<void> CurandGenerator::generate_uniform(CUdeviceptr output, std::size_t count) {
  return CurandError::check(
      sys::curandGenerateUniform(raw(), reinterpret_cast<float*>(static_cast<std::uintptr_t>(output)), count));
}

}  // namespace vorn::gpu::curand
