// Sets of pitched memory: `height` rows of `width` elements of 1, 2 or 4
// bytes, each row `pitch` bytes after the one before.
#include "api_support.h"
#include "bulk_memory.h"
#include "call_gate.h"

using namespace softgpu;

namespace {

template <typename Element>
CUresult set_rows(CUdeviceptr dst, std::size_t pitch, Element value, std::size_t width, std::size_t height,
                  CUstream hStream, bool wait) {
  SOFTGPU_REQUIRE_CONTEXT();
  if (width == 0 || height == 0) return CUDA_SUCCESS;
  const std::size_t row_bytes = width * sizeof(Element);
  if (pitch < row_bytes || dst % sizeof(Element) != 0 || !valid_device_range(dst, pitch * (height - 1) + row_bytes))
    return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  if (wait) SOFTGPU_TRY(refuse_during_capture(*stream));
  // Large sets run in pieces on every pool thread (bulk_memory.h).
  const Fill fill{
      reinterpret_cast<unsigned char*>(uintptr_t(dst)), row_bytes, pitch, height, uint32_t(value), sizeof(Element)};
  const auto point = current_context()->submit(*stream, [fill] { fill_on_all_threads(fill); });
  if (!wait || !point) return CUDA_SUCCESS;
  stream->wait_for(*point);
  return current_context()->sticky_error();
}

}  // namespace

extern "C" {

CUresult cuMemsetD2D8_v2(CUdeviceptr dstDevice, std::size_t dstPitch, unsigned char uc, std::size_t Width,
                         std::size_t Height) {
  SOFTGPU_ENTER();
  return set_rows(dstDevice, dstPitch, uc, Width, Height, nullptr, true);
}
CUresult cuMemsetD2D16_v2(CUdeviceptr dstDevice, std::size_t dstPitch, unsigned short us, std::size_t Width,
                          std::size_t Height) {
  SOFTGPU_ENTER();
  return set_rows(dstDevice, dstPitch, us, Width, Height, nullptr, true);
}
CUresult cuMemsetD2D32_v2(CUdeviceptr dstDevice, std::size_t dstPitch, unsigned int ui, std::size_t Width,
                          std::size_t Height) {
  SOFTGPU_ENTER();
  return set_rows(dstDevice, dstPitch, ui, Width, Height, nullptr, true);
}
CUresult cuMemsetD2D8Async(CUdeviceptr dstDevice, std::size_t dstPitch, unsigned char uc, std::size_t Width,
                           std::size_t Height, CUstream hStream) {
  SOFTGPU_ENTER();
  return set_rows(dstDevice, dstPitch, uc, Width, Height, hStream, false);
}
CUresult cuMemsetD2D16Async(CUdeviceptr dstDevice, std::size_t dstPitch, unsigned short us, std::size_t Width,
                            std::size_t Height, CUstream hStream) {
  SOFTGPU_ENTER();
  return set_rows(dstDevice, dstPitch, us, Width, Height, hStream, false);
}
CUresult cuMemsetD2D32Async(CUdeviceptr dstDevice, std::size_t dstPitch, unsigned int ui, std::size_t Width,
                            std::size_t Height, CUstream hStream) {
  SOFTGPU_ENTER();
  return set_rows(dstDevice, dstPitch, ui, Width, Height, hStream, false);
}

}  // extern "C"
