// Pitched allocations and 2-D and 3-D copies.
#include "api_support.h"
#include "call_gate.h"
#include "extra_driver_api.h"
#include "pitched_copy.h"

using namespace softgpu;

namespace {

// Queues the copy; one that touches pageable host memory finishes before the
// call returns, as the data must be taken or delivered by then.
CUresult queue_pitched_copy(const PitchedCopy& copy, CUstream handle, bool wait) {
  SOFTGPU_TRY(check_pitched_copy(copy));
  SOFTGPU_RESOLVE_STREAM(handle, stream);
  Context& context = *current_context();
  const bool pageable = touches_pageable_memory(copy);
  if (pageable) SOFTGPU_TRY(refuse_during_capture(*stream));
  auto point = context.submit(*stream, [copy] { run_pitched_copy(copy); });
  if ((!wait && !pageable) || !point) return CUDA_SUCCESS;
  stream->wait_for(*point);
  return context.sticky_error();
}

}  // namespace

extern "C" {

CUresult cuMemAllocPitch_v2(CUdeviceptr* dptr, std::size_t* pPitch, std::size_t WidthInBytes, std::size_t Height,
                            unsigned int ElementSizeBytes) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!dptr || !pPitch || WidthInBytes == 0 || Height == 0) return CUDA_ERROR_INVALID_VALUE;
  if (ElementSizeBytes != 4 && ElementSizeBytes != 8 && ElementSizeBytes != 16) return CUDA_ERROR_INVALID_VALUE;
  constexpr std::size_t kPitchAlignment = 512;  // the texture pitch the device declares
  const std::size_t pitch = (WidthInBytes + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
  if (Height > SIZE_MAX / pitch) return CUDA_ERROR_OUT_OF_MEMORY;
  uintptr_t address = 0;
  SOFTGPU_TRY(MemoryRegistry::instance().allocate(pitch * Height, MemoryKind::device, address));
  *dptr = address;
  *pPitch = pitch;
  return CUDA_SUCCESS;
}

CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* pCopy) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!pCopy) return CUDA_ERROR_INVALID_VALUE;
  return queue_pitched_copy(pitched_copy_of(*pCopy), nullptr, true);
}

CUresult cuMemcpy2DUnaligned_v2(const CUDA_MEMCPY2D* pCopy) { return cuMemcpy2D_v2(pCopy); }

CUresult cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* pCopy, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!pCopy) return CUDA_ERROR_INVALID_VALUE;
  return queue_pitched_copy(pitched_copy_of(*pCopy), hStream, false);
}

CUresult cuMemcpy3D_v2(const CUDA_MEMCPY3D* pCopy) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!pCopy) return CUDA_ERROR_INVALID_VALUE;
  return queue_pitched_copy(pitched_copy_of(*pCopy), nullptr, true);
}

CUresult cuMemcpy3DAsync_v2(const CUDA_MEMCPY3D* pCopy, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!pCopy) return CUDA_ERROR_INVALID_VALUE;
  return queue_pitched_copy(pitched_copy_of(*pCopy), hStream, false);
}

}  // extern "C"
