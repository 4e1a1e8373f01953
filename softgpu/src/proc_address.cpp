// cuGetProcAddress: the entry point of a driver function by its base name,
// in the newest version that the caller's toolkit version knows, and in its
// per-thread-default-stream form when asked.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>

#include "call_gate.h"
#include "gpu/driver/sys/driver_api.h"

namespace {

// One row per version of a driver function. Rows that share a base name form a group, and
// find_proc picks one row from it by the caller's toolkit version, then one of its two exported
// names by the stream flag. The names are plain strings resolved at run time, so a misspelled one
// still compiles and shows up only as a failed lookup.
struct VersionedEntry {
  // Compared whole and without a version suffix: asking for "cuMemAlloc" finds its row, while
  // "cuMemAlloc_v2" matches no base and is reported as unknown.
  const char* base;        // the name a caller asks for
  // Decides which signature the caller gets, so it must match what that toolkit's headers declare.
  // cuGetProcAddress shows why: from 12000 on it resolves to the _v2 form, which takes one more
  // argument than the form handed out from 11030.
  int since;               // the toolkit version that introduced this version
  // Must be spelled exactly as the library exports it, suffix included, since it goes to dlsym
  // unchanged.
  const char* symbol;      // the exported name of this version
  // Null means the function has no separate form, and find_proc then falls back to `symbol` even
  // when the per-thread form was asked for. A name here joins the full versioned symbol and the
  // suffix, as in cuMemcpy2D_v2_ptds, which is how SOFTGPU_PER_THREAD_FORM builds its functions.
  const char* per_thread;  // its per-thread-default-stream form, or null
};

// By base name, versions ascending. Versions as the driver's interface gives them.
constexpr VersionedEntry kEntries[] = {
    {"cuCtxCreate", 2000, "cuCtxCreate", nullptr},
    {"cuCtxCreate", 3020, "cuCtxCreate_v2", nullptr},
    {"cuCtxCreate", 11040, "cuCtxCreate_v3", nullptr},
    {"cuCtxCreate", 12050, "cuCtxCreate_v4", nullptr},
    {"cuCtxDestroy", 2000, "cuCtxDestroy", nullptr},
    {"cuCtxDestroy", 4000, "cuCtxDestroy_v2", nullptr},
    {"cuCtxGetApiVersion", 3020, "cuCtxGetApiVersion", nullptr},
    {"cuCtxGetCurrent", 4000, "cuCtxGetCurrent", nullptr},
    {"cuCtxGetDevice", 2000, "cuCtxGetDevice", nullptr},
    {"cuCtxGetFlags", 7000, "cuCtxGetFlags", nullptr},
    {"cuCtxGetLimit", 3010, "cuCtxGetLimit", nullptr},
    {"cuCtxGetStreamPriorityRange", 5050, "cuCtxGetStreamPriorityRange", nullptr},
    {"cuCtxPopCurrent", 2000, "cuCtxPopCurrent", nullptr},
    {"cuCtxPopCurrent", 4000, "cuCtxPopCurrent_v2", nullptr},
    {"cuCtxPushCurrent", 2000, "cuCtxPushCurrent", nullptr},
    {"cuCtxPushCurrent", 4000, "cuCtxPushCurrent_v2", nullptr},
    {"cuCtxSetCurrent", 4000, "cuCtxSetCurrent", nullptr},
    {"cuCtxSetFlags", 12010, "cuCtxSetFlags", nullptr},
    {"cuCtxSetLimit", 3010, "cuCtxSetLimit", nullptr},
    {"cuCtxSynchronize", 2000, "cuCtxSynchronize", nullptr},
    {"cuDestroyExternalMemory", 10000, "cuDestroyExternalMemory", nullptr},
    {"cuDeviceCanAccessPeer", 4000, "cuDeviceCanAccessPeer", nullptr},
    {"cuDeviceGet", 2000, "cuDeviceGet", nullptr},
    {"cuDeviceGetAttribute", 2000, "cuDeviceGetAttribute", nullptr},
    {"cuDeviceGetByPCIBusId", 4010, "cuDeviceGetByPCIBusId", nullptr},
    {"cuDeviceGetCount", 2000, "cuDeviceGetCount", nullptr},
    {"cuDeviceGetName", 2000, "cuDeviceGetName", nullptr},
    {"cuDeviceGetP2PAttribute", 8000, "cuDeviceGetP2PAttribute", nullptr},
    {"cuDeviceGetPCIBusId", 4010, "cuDeviceGetPCIBusId", nullptr},
    {"cuDeviceGetUuid", 9020, "cuDeviceGetUuid", nullptr},
    {"cuDeviceGetUuid", 11040, "cuDeviceGetUuid_v2", nullptr},
    {"cuDevicePrimaryCtxGetState", 7000, "cuDevicePrimaryCtxGetState", nullptr},
    {"cuDevicePrimaryCtxRelease", 7000, "cuDevicePrimaryCtxRelease", nullptr},
    {"cuDevicePrimaryCtxRelease", 11000, "cuDevicePrimaryCtxRelease_v2", nullptr},
    {"cuDevicePrimaryCtxReset", 11000, "cuDevicePrimaryCtxReset_v2", nullptr},
    {"cuDevicePrimaryCtxRetain", 7000, "cuDevicePrimaryCtxRetain", nullptr},
    {"cuDevicePrimaryCtxSetFlags", 11000, "cuDevicePrimaryCtxSetFlags_v2", nullptr},
    {"cuDeviceTotalMem", 3020, "cuDeviceTotalMem_v2", nullptr},
    {"cuDriverGetVersion", 2020, "cuDriverGetVersion", nullptr},
    {"cuEventCreate", 2000, "cuEventCreate", nullptr},
    {"cuEventDestroy", 2000, "cuEventDestroy", nullptr},
    {"cuEventDestroy", 4000, "cuEventDestroy_v2", nullptr},
    {"cuEventElapsedTime", 2000, "cuEventElapsedTime", nullptr},
    {"cuEventElapsedTime", 12080, "cuEventElapsedTime_v2", nullptr},
    {"cuEventQuery", 2000, "cuEventQuery", nullptr},
    {"cuEventRecord", 2000, "cuEventRecord", "cuEventRecord_ptsz"},
    {"cuEventRecordWithFlags", 11010, "cuEventRecordWithFlags", "cuEventRecordWithFlags_ptsz"},
    {"cuEventSynchronize", 2000, "cuEventSynchronize", nullptr},
    {"cuExternalMemoryGetMappedBuffer", 10000, "cuExternalMemoryGetMappedBuffer", nullptr},
    {"cuFuncGetAttribute", 2020, "cuFuncGetAttribute", nullptr},
    {"cuFuncSetAttribute", 9000, "cuFuncSetAttribute", nullptr},
    {"cuFuncSetCacheConfig", 3000, "cuFuncSetCacheConfig", nullptr},
    {"cuGetErrorName", 6000, "cuGetErrorName", nullptr},
    {"cuGetErrorString", 6000, "cuGetErrorString", nullptr},
    {"cuGetExportTable", 3000, "cuGetExportTable", nullptr},
    {"cuGetProcAddress", 11030, "cuGetProcAddress", nullptr},
    {"cuGetProcAddress", 12000, "cuGetProcAddress_v2", nullptr},
    {"cuGraphAddDependencies", 10000, "cuGraphAddDependencies", nullptr},
    {"cuGraphAddDependencies", 12030, "cuGraphAddDependencies_v2", nullptr},
    {"cuGraphAddEmptyNode", 10000, "cuGraphAddEmptyNode", nullptr},
    {"cuGraphAddHostNode", 10000, "cuGraphAddHostNode", nullptr},
    {"cuGraphAddKernelNode", 12000, "cuGraphAddKernelNode_v2", nullptr},
    {"cuGraphAddMemcpyNode", 10000, "cuGraphAddMemcpyNode", nullptr},
    {"cuGraphAddMemsetNode", 10000, "cuGraphAddMemsetNode", nullptr},
    {"cuGraphCreate", 10000, "cuGraphCreate", nullptr},
    {"cuGraphDestroy", 10000, "cuGraphDestroy", nullptr},
    {"cuGraphExecDestroy", 10000, "cuGraphExecDestroy", nullptr},
    {"cuGraphExecUpdate", 12000, "cuGraphExecUpdate_v2", nullptr},
    {"cuGraphGetNodes", 10000, "cuGraphGetNodes", nullptr},
    {"cuGraphInstantiateWithFlags", 11040, "cuGraphInstantiateWithFlags", nullptr},
    {"cuGraphLaunch", 10000, "cuGraphLaunch", "cuGraphLaunch_ptsz"},
    {"cuImportExternalMemory", 10000, "cuImportExternalMemory", nullptr},
    {"cuInit", 2000, "cuInit", nullptr},
    {"cuLaunchHostFunc", 10000, "cuLaunchHostFunc", "cuLaunchHostFunc_ptsz"},
    {"cuLaunchKernel", 4000, "cuLaunchKernel", "cuLaunchKernel_ptsz"},
    {"cuLaunchKernelEx", 11060, "cuLaunchKernelEx", "cuLaunchKernelEx_ptsz"},
    {"cuMemAdvise", 12020, "cuMemAdvise_v2", nullptr},
    {"cuMemAlloc", 3020, "cuMemAlloc_v2", nullptr},
    {"cuMemAllocAsync", 11020, "cuMemAllocAsync", "cuMemAllocAsync_ptsz"},
    {"cuMemAllocHost", 3020, "cuMemAllocHost_v2", nullptr},
    {"cuMemAllocManaged", 6000, "cuMemAllocManaged", nullptr},
    {"cuMemAllocPitch", 3020, "cuMemAllocPitch_v2", nullptr},
    {"cuMemFree", 3020, "cuMemFree_v2", nullptr},
    {"cuMemFreeAsync", 11020, "cuMemFreeAsync", "cuMemFreeAsync_ptsz"},
    {"cuMemFreeHost", 2000, "cuMemFreeHost", nullptr},
    {"cuMemGetAddressRange", 3020, "cuMemGetAddressRange_v2", nullptr},
    {"cuMemGetInfo", 3020, "cuMemGetInfo_v2", nullptr},
    {"cuMemHostAlloc", 2020, "cuMemHostAlloc", nullptr},
    {"cuMemHostGetDevicePointer", 3020, "cuMemHostGetDevicePointer_v2", nullptr},
    {"cuMemHostGetFlags", 2030, "cuMemHostGetFlags", nullptr},
    {"cuMemHostRegister", 4000, "cuMemHostRegister", nullptr},
    {"cuMemHostRegister", 6050, "cuMemHostRegister_v2", nullptr},
    {"cuMemHostUnregister", 4000, "cuMemHostUnregister", nullptr},
    {"cuMemPrefetchAsync", 12020, "cuMemPrefetchAsync_v2", "cuMemPrefetchAsync_v2_ptsz"},
    {"cuMemcpy", 4000, "cuMemcpy", "cuMemcpy_ptds"},
    {"cuMemcpy2D", 3020, "cuMemcpy2D_v2", "cuMemcpy2D_v2_ptds"},
    {"cuMemcpy2DAsync", 3020, "cuMemcpy2DAsync_v2", "cuMemcpy2DAsync_v2_ptsz"},
    {"cuMemcpy2DUnaligned", 3020, "cuMemcpy2DUnaligned_v2", "cuMemcpy2DUnaligned_v2_ptds"},
    {"cuMemcpy3D", 3020, "cuMemcpy3D_v2", "cuMemcpy3D_v2_ptds"},
    {"cuMemcpy3DAsync", 3020, "cuMemcpy3DAsync_v2", "cuMemcpy3DAsync_v2_ptsz"},
    {"cuMemcpyAsync", 4000, "cuMemcpyAsync", "cuMemcpyAsync_ptsz"},
    {"cuMemcpyDtoD", 3020, "cuMemcpyDtoD_v2", "cuMemcpyDtoD_v2_ptds"},
    {"cuMemcpyDtoDAsync", 3020, "cuMemcpyDtoDAsync_v2", "cuMemcpyDtoDAsync_v2_ptsz"},
    {"cuMemcpyDtoH", 3020, "cuMemcpyDtoH_v2", "cuMemcpyDtoH_v2_ptds"},
    {"cuMemcpyDtoHAsync", 3020, "cuMemcpyDtoHAsync_v2", "cuMemcpyDtoHAsync_v2_ptsz"},
    {"cuMemcpyHtoD", 3020, "cuMemcpyHtoD_v2", "cuMemcpyHtoD_v2_ptds"},
    {"cuMemcpyHtoDAsync", 3020, "cuMemcpyHtoDAsync_v2", "cuMemcpyHtoDAsync_v2_ptsz"},
    {"cuMemcpyPeer", 4000, "cuMemcpyPeer", "cuMemcpyPeer_ptds"},
    {"cuMemcpyPeerAsync", 4000, "cuMemcpyPeerAsync", "cuMemcpyPeerAsync_ptsz"},
    {"cuMemsetD16", 3020, "cuMemsetD16_v2", "cuMemsetD16_v2_ptds"},
    {"cuMemsetD16Async", 3020, "cuMemsetD16Async", "cuMemsetD16Async_ptsz"},
    {"cuMemsetD32", 3020, "cuMemsetD32_v2", "cuMemsetD32_v2_ptds"},
    {"cuMemsetD32Async", 3020, "cuMemsetD32Async", "cuMemsetD32Async_ptsz"},
    {"cuMemsetD8", 3020, "cuMemsetD8_v2", "cuMemsetD8_v2_ptds"},
    {"cuMemsetD8Async", 3020, "cuMemsetD8Async", "cuMemsetD8Async_ptsz"},
    {"cuModuleGetFunction", 2000, "cuModuleGetFunction", nullptr},
    {"cuModuleGetGlobal", 3020, "cuModuleGetGlobal_v2", nullptr},
    {"cuModuleLoad", 2000, "cuModuleLoad", nullptr},
    {"cuModuleLoadData", 2000, "cuModuleLoadData", nullptr},
    {"cuModuleLoadDataEx", 2010, "cuModuleLoadDataEx", nullptr},
    {"cuModuleLoadFatBinary", 2000, "cuModuleLoadFatBinary", nullptr},
    {"cuModuleUnload", 2000, "cuModuleUnload", nullptr},
    {"cuOccupancyAvailableDynamicSMemPerBlock", 10020, "cuOccupancyAvailableDynamicSMemPerBlock", nullptr},
    {"cuOccupancyMaxActiveBlocksPerMultiprocessor", 6050, "cuOccupancyMaxActiveBlocksPerMultiprocessor", nullptr},
    {"cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", 7000,
     "cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", nullptr},
    {"cuOccupancyMaxActiveClusters", 11070, "cuOccupancyMaxActiveClusters", nullptr},
    {"cuOccupancyMaxPotentialBlockSize", 6050, "cuOccupancyMaxPotentialBlockSize", nullptr},
    {"cuOccupancyMaxPotentialBlockSizeWithFlags", 7000, "cuOccupancyMaxPotentialBlockSizeWithFlags", nullptr},
    {"cuOccupancyMaxPotentialClusterSize", 11070, "cuOccupancyMaxPotentialClusterSize", nullptr},
    {"cuPointerGetAttribute", 4000, "cuPointerGetAttribute", nullptr},
    {"cuPointerGetAttributes", 7000, "cuPointerGetAttributes", nullptr},
    {"cuStreamAddCallback", 5000, "cuStreamAddCallback", "cuStreamAddCallback_ptsz"},
    {"cuStreamAttachMemAsync", 6000, "cuStreamAttachMemAsync", "cuStreamAttachMemAsync_ptsz"},
    {"cuStreamBeginCapture", 10010, "cuStreamBeginCapture_v2", "cuStreamBeginCapture_v2_ptsz"},
    {"cuStreamCreate", 2000, "cuStreamCreate", nullptr},
    {"cuStreamCreateWithPriority", 5050, "cuStreamCreateWithPriority", nullptr},
    {"cuStreamDestroy", 2000, "cuStreamDestroy", nullptr},
    {"cuStreamDestroy", 4000, "cuStreamDestroy_v2", nullptr},
    {"cuStreamEndCapture", 10000, "cuStreamEndCapture", "cuStreamEndCapture_ptsz"},
    {"cuStreamGetCaptureInfo", 10010, "cuStreamGetCaptureInfo", "cuStreamGetCaptureInfo_ptsz"},
    {"cuStreamGetCaptureInfo", 11030, "cuStreamGetCaptureInfo_v2", "cuStreamGetCaptureInfo_v2_ptsz"},
    {"cuStreamGetCaptureInfo", 12030, "cuStreamGetCaptureInfo_v3", "cuStreamGetCaptureInfo_v3_ptsz"},
    {"cuStreamGetCtx", 9020, "cuStreamGetCtx", "cuStreamGetCtx_ptsz"},
    {"cuStreamGetFlags", 5050, "cuStreamGetFlags", "cuStreamGetFlags_ptsz"},
    {"cuStreamGetPriority", 5050, "cuStreamGetPriority", "cuStreamGetPriority_ptsz"},
    {"cuStreamIsCapturing", 10000, "cuStreamIsCapturing", "cuStreamIsCapturing_ptsz"},
    {"cuStreamQuery", 2000, "cuStreamQuery", "cuStreamQuery_ptsz"},
    {"cuStreamSynchronize", 2000, "cuStreamSynchronize", "cuStreamSynchronize_ptsz"},
    {"cuStreamWaitEvent", 3020, "cuStreamWaitEvent", "cuStreamWaitEvent_ptsz"},
    {"cuProfilerStart", 4000, "cuProfilerStart", nullptr},
    {"cuProfilerStop", 4000, "cuProfilerStop", nullptr},
};

// This library, for looking up its own exports.
void* own_library() {
  // The lookup runs once, on the first call; C++ makes other threads that arrive meanwhile wait
  // for it. The outcome is kept for the life of the process, a null one included, so a failed
  // lookup is not tried again.
  static void* handle = [] {
    // dladdr maps an address back to the loaded object that contains it. Giving it this function's
    // own address yields the path this library was loaded under, so no file name has to be fixed
    // in the code.
    Dl_info info{};
    // dladdr reports failure with 0, unlike most of the dl functions. The cast gives both returns
    // of the lambda the type void*, without which its return type could not be deduced.
    if (dladdr(reinterpret_cast<void*>(&own_library), &info) == 0 || !info.dli_fname)
      return static_cast<void*>(nullptr);
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, so this cannot bring
    // in a second copy with its own registries and state. The handle is never closed, so the
    // reference it holds keeps the library loaded and the handle valid.
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  }();
  // May be null, so a caller has to test it before passing it to dlsym.
  return handle;
}

// CUdriverProcAddressQueryResult
constexpr int kQuerySuccess = 0, kQuerySymbolNotFound = 1, kQueryVersionNotSufficient = 2;
// CUdriverProcAddress_flags
constexpr uint64_t kFlagLegacyStream = 1, kFlagPerThreadDefaultStream = 2;

// Resolves a name in two stages: the table gives the exported name that suits the version and
// flags, then dlsym turns that name into an address. Both stages can fail with
// CUDA_ERROR_NOT_FOUND, and `status`, when given, tells an unknown name from a toolkit that is too
// old. For "cuStreamGetCaptureInfo" at version 12020, the rows since 10010 and 11030 fit and the
// one since 12030 does not, so the _v2 form is chosen, or its _ptsz form when the per-thread flag
// is set.
CUresult find_proc(const char* symbol, void** pfn, int cuda_version, uint64_t flags, int* status) {
  // Flags may be 0, 1 or 2. The value 3 asks for both kinds of default stream at once and larger
  // values carry unknown bits, so these are refused. On this path neither `*pfn` nor `*status` is
  // written.
  if (!symbol || !pfn || (flags & ~(kFlagLegacyStream | kFlagPerThreadDefaultStream)) != 0 ||
      flags == (kFlagLegacyStream | kFlagPerThreadDefaultStream))
    return CUDA_ERROR_INVALID_VALUE;
  *pfn = nullptr;
  // Stays null both for an unknown name and for a known one whose versions are all newer than the
  // caller's.
  const VersionedEntry* chosen = nullptr;
  // Set on a name match whatever the version, which is what separates those two cases after the
  // loop.
  bool known = false;
  // Walks the whole table instead of stopping at the first match, because a later row of the same
  // base may fit better. The rows are not in strict alphabetical order (the cuProfiler ones come
  // last), so a binary search by name would not work on them as they stand.
  for (const VersionedEntry& entry : kEntries) {
    if (std::strcmp(entry.base, symbol) != 0) continue;
    known = true;
    // For "cuCtxCreate" at version 12000, the rows since 2000, 3020 and 11040 each replace the one
    // before and the row since 12050 is passed over, leaving cuCtxCreate_v3. A new row placed out
    // of version order within its group would make an older version win.
    if (entry.since <= cuda_version) chosen = &entry;  // ascending: the last that fits is the newest
  }
  if (!chosen) {
    // "cuMemAlloc" at version 2000 is known, but its only row starts at 3020, so the answer is
    // that the version is not sufficient; a name with no row at all is reported as not found.
    if (status) *status = known ? kQueryVersionNotSufficient : kQuerySymbolNotFound;
    return CUDA_ERROR_NOT_FOUND;
  }
  // The default is the legacy stream: the driver cannot see how the caller was compiled.
  const char* name = (flags & kFlagPerThreadDefaultStream) && chosen->per_thread ? chosen->per_thread : chosen->symbol;
  // Searching through this library's own handle, not the process-wide scope, keeps a driver
  // library that exports the same names elsewhere in the process from being picked.
  void* library = own_library();
  *pfn = library ? dlsym(library, name) : nullptr;
  // Reached with null when the library handle could not be had or when the table names a symbol
  // that is not exported. `*pfn` is already null here, so the caller is left with no stale
  // address.
  if (!*pfn) {
    // The version was sufficient in this case, so the status names the symbol as what is lacking.
    if (status) *status = kQuerySymbolNotFound;
    return CUDA_ERROR_NOT_FOUND;
  }
  // The status is optional; the older entry point has no such parameter and passes null.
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
CUresult cuGetExportTable(const void** ppExportTable, const void* pExportTableId) {
  // Like the two lookups above, this needs no context: it reads no device state and gives the same
  // answer whenever it is called.
  SOFTGPU_ENTER_ANYTIME();
  // The table id is only tested for null; its contents are not read, so each id gets the same
  // refusal.
  if (!ppExportTable || !pExportTableId) return CUDA_ERROR_INVALID_VALUE;
  *ppExportTable = nullptr;
  // The output has been set to null first, so a caller that looks only at the pointer also sees
  // that there is no table.
  return CUDA_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
