// Stream queries (id, device, context) and the stream memory operations:
// waits on and writes of 32- and 64-bit words, alone or in a batch, run in
// the stream's order as its other work does.
#include <atomic>
#include <cstring>
#include <thread>
#include <type_traits>

#include "api_support.h"
#include "call_gate.h"

using namespace softgpu;

namespace {

// CUstreamWaitValue_flags, CUstreamBatchMemOpType
constexpr unsigned kWaitGeq = 0, kWaitEq = 1, kWaitAnd = 2, kWaitNor = 3, kWaitFlush = 1u << 30;
constexpr unsigned kWriteNoMemoryBarrier = 1;
constexpr unsigned kOpWait32 = 1, kOpWrite32 = 2, kOpFlushRemoteWrites = 3, kOpWait64 = 4, kOpWrite64 = 5,
                   kOpBarrier = 6;

// One operation of a batch: the driver's record of 48 bytes.
struct MemoryOperation {
  unsigned operation;
  CUdeviceptr address;
  union {
    cuuint32_t value;
    cuuint64_t value64;
  };
  unsigned flags;
  CUdeviceptr alias;
};
static_assert(sizeof(MemoryOperation) == 40);

template <typename Word>
bool reached(Word current, Word value, unsigned condition) {
  using Signed = std::make_signed_t<Word>;
  switch (condition) {
    case kWaitGeq: return Signed(current - value) >= 0;
    case kWaitEq: return current == value;
    case kWaitAnd: return (current & value) != 0;
    default: return ~(current | value) != 0;  // kWaitNor
  }
}

template <typename Word>
CUresult queue_wait(CUstream hStream, CUdeviceptr address, Word value, unsigned flags) {
  SOFTGPU_REQUIRE_CONTEXT();
  const unsigned condition = flags & ~kWaitFlush;
  if (condition > kWaitNor || address % sizeof(Word) != 0 || !valid_device_range(address, sizeof(Word)))
    return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  // The stream's later work waits for the word; other streams and the host write it.
  current_context()->submit(*stream, [address, value, condition] {
    auto* word = reinterpret_cast<Word*>(uintptr_t(address));
    while (!reached(__atomic_load_n(word, __ATOMIC_ACQUIRE), value, condition)) std::this_thread::yield();
  });
  return CUDA_SUCCESS;
}

template <typename Word>
CUresult queue_write(CUstream hStream, CUdeviceptr address, Word value, unsigned flags) {
  SOFTGPU_REQUIRE_CONTEXT();
  if ((flags & ~kWriteNoMemoryBarrier) != 0 || address % sizeof(Word) != 0 ||
      !valid_device_range(address, sizeof(Word)))
    return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  current_context()->submit(*stream, [address, value] {
    __atomic_store_n(reinterpret_cast<Word*>(uintptr_t(address)), value, __ATOMIC_RELEASE);
  });
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

CUresult cuStreamWaitValue32_v2(CUstream stream, CUdeviceptr addr, cuuint32_t value, unsigned int flags) {
  SOFTGPU_ENTER();
  return queue_wait<cuuint32_t>(stream, addr, value, flags);
}

CUresult cuStreamWaitValue64_v2(CUstream stream, CUdeviceptr addr, cuuint64_t value, unsigned int flags) {
  SOFTGPU_ENTER();
  return queue_wait<cuuint64_t>(stream, addr, value, flags);
}

CUresult cuStreamWriteValue32_v2(CUstream stream, CUdeviceptr addr, cuuint32_t value, unsigned int flags) {
  SOFTGPU_ENTER();
  return queue_write<cuuint32_t>(stream, addr, value, flags);
}

CUresult cuStreamWriteValue64_v2(CUstream stream, CUdeviceptr addr, cuuint64_t value, unsigned int flags) {
  SOFTGPU_ENTER();
  return queue_write<cuuint64_t>(stream, addr, value, flags);
}

// The operations in order; all host memory is coherent, so barriers and
// flushes of remote writes order nothing beyond the stream's own order.
CUresult cuStreamBatchMemOp_v2(CUstream stream, unsigned int count, CUstreamBatchMemOpParams* paramArray,
                               unsigned int flags) {
  SOFTGPU_ENTER();
  if (flags != 0 || (count > 0 && !paramArray)) return CUDA_ERROR_INVALID_VALUE;
  const auto* operations = reinterpret_cast<const unsigned char*>(paramArray);
  constexpr std::size_t kRecordBytes = 48;
  for (unsigned i = 0; i < count; ++i) {
    MemoryOperation op;
    std::memcpy(&op, operations + i * kRecordBytes, sizeof op);
    CUresult status = CUDA_SUCCESS;
    switch (op.operation) {
      case kOpWait32: status = queue_wait<cuuint32_t>(stream, op.address, op.value, op.flags); break;
      case kOpWait64: status = queue_wait<cuuint64_t>(stream, op.address, op.value64, op.flags); break;
      case kOpWrite32: status = queue_write<cuuint32_t>(stream, op.address, op.value, op.flags); break;
      case kOpWrite64: status = queue_write<cuuint64_t>(stream, op.address, op.value64, op.flags); break;
      case kOpFlushRemoteWrites:
      case kOpBarrier: break;
      default: status = CUDA_ERROR_INVALID_VALUE;
    }
    SOFTGPU_TRY(status);
  }
  return CUDA_SUCCESS;
}

// A stream's id: unique among the streams of the process's life (the
// queue's address would be reused once it is gone).
CUresult cuStreamGetId(CUstream hStream, unsigned long long* streamId) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!streamId) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  *streamId = stream->id();
  return CUDA_SUCCESS;
}

CUresult cuStreamGetDevice(CUstream hStream, CUdevice* device) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  *device = 0;
  return CUDA_SUCCESS;
}

// The one context; there are no green contexts.
CUresult cuStreamGetCtx_v2(CUstream hStream, CUcontext* pCtx, CUgreenCtx* pGreenCtx) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!pCtx && !pGreenCtx) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  if (pCtx) *pCtx = current_context()->handle();
  if (pGreenCtx) *pGreenCtx = nullptr;
  return CUDA_SUCCESS;
}

}  // extern "C"
