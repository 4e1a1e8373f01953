// cuGetProcAddress: the entry point of a driver function by its base name,
// in the newest version that the caller's toolkit version knows, and in its
// per-thread-default-stream form when asked.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "call_gate.h"
#include "entry_point_support.h"
#include "entry_points.h"

namespace {

// CUdriverProcAddressQueryResult
constexpr int kQuerySuccess = 0, kQuerySymbolNotFound = 1, kQueryVersionNotSufficient = 2;
// CUdriverProcAddress_flags
constexpr uint64_t kFlagLegacyStream = 1, kFlagPerThreadDefaultStream = 2;

CUresult find_proc(const char* symbol, void** pfn, int cuda_version, uint64_t flags, int* status) {
  if (!symbol || !pfn || (flags & ~(kFlagLegacyStream | kFlagPerThreadDefaultStream)) != 0 ||
      flags == (kFlagLegacyStream | kFlagPerThreadDefaultStream))
    return CUDA_ERROR_INVALID_VALUE;
  *pfn = nullptr;
  using softgpu::EntryPoint;
  const EntryPoint* const last = softgpu::kEntryPoints + softgpu::kEntryPointCount;
  const auto before = [](const EntryPoint& entry, const char* base) { return std::strcmp(entry.base, base) < 0; };
  const EntryPoint* entry = std::lower_bound(softgpu::kEntryPoints, last, symbol, before);
  const bool known = entry != last && std::strcmp(entry->base, symbol) == 0;
  const EntryPoint* chosen = nullptr;
  for (; entry != last && std::strcmp(entry->base, symbol) == 0; ++entry)
    if (entry->since <= cuda_version) chosen = entry;  // ascending: the last that fits is the newest
  if (!chosen) {
    if (status) *status = known ? kQueryVersionNotSufficient : kQuerySymbolNotFound;
    return CUDA_ERROR_NOT_FOUND;
  }
  // The default is the legacy stream: the driver cannot see how the caller was compiled.
  *pfn = (flags & kFlagPerThreadDefaultStream) && chosen->per_thread ? chosen->per_thread : chosen->function;
  if (status) *status = kQuerySuccess;
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

// The form given to callers from version 12000 on. Besides the result code it reports through
// `symbolStatus` why a name was not resolved, and that pointer may be null.
CUresult cuGetProcAddress_v2(const char* symbol, void** pfn, int cudaVersion, uint64_t flags, int* symbolStatus) {
  SOFTGPU_ENTER_ANYTIME();
  return find_proc(symbol, pfn, cudaVersion, flags, symbolStatus);
}

// Has no status output, so an unknown name and a toolkit version that is too old both come back as
// plain CUDA_ERROR_NOT_FOUND.
CUresult cuGetProcAddress(const char* symbol, void** pfn, int cudaVersion, uint64_t flags) {
  SOFTGPU_ENTER_ANYTIME();
  return find_proc(symbol, pfn, cudaVersion, flags, nullptr);
}

// The driver's private tables behind this call are not part of its published
// interface; the software GPU has none to give.
CUresult cuGetExportTable(const void** ppExportTable, const CUuuid* pExportTableId) {
  SOFTGPU_ENTER_ANYTIME();
  if (!ppExportTable || !pExportTableId) return CUDA_ERROR_INVALID_VALUE;
  *ppExportTable = nullptr;
  return CUDA_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
