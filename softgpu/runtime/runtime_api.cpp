// The runtime API over the driver API: devices, memory, streams, events,
// graphs and capture, launches, the registrations of a program's host code,
// function attributes, occupancy, host registration, pointer attributes and
// each thread's last error. Every call runs in the device's primary context.
#include <cstring>

#include "runtime_state.h"

using namespace vorn_runtime;

namespace {

// Success has to be 0, because the code below tests a status for failure simply by its being
// nonzero.
constexpr cudaError_t kSuccess = 0, kInvalidValue = 1, kInvalidConfiguration = 9, kInvalidMemcpyDirection = 21,
                      kMissingConfiguration = 52, kInvalidDevice = 101, kNotSupported = 801;
constexpr int kRuntimeVersion = 13000;

// The usual way out for a driver result: it is translated to a runtime error and passed through
// record(), so that the thread's last error can follow it.
cudaError_t driver(CUresult status) { return record(from_driver(status)); }

// Returns from the enclosing function when no context can be had, so it fits only functions that
// return cudaError_t. The do/while makes it one statement, usable before a semicolon anywhere.
#define VORN_RUNTIME_CONTEXT()                                                               \
  do {                                                                                       \
    if (cudaError_t vorn_status = ensure_context(); vorn_status) return record(vorn_status); \
  } while (0)

// Host pointers and device addresses are the same numbers here, so a cast is the whole conversion.
CUdeviceptr device(const void* pointer) { return CUdeviceptr(reinterpret_cast<uintptr_t>(pointer)); }

// Asks about device 0 and drops the status. The value starts at 0, so a query that writes nothing
// reads as 0.
int attribute(CUdevice_attribute which) {
  int value = 0;
  cuDeviceGetAttribute(&value, which, 0);
  return value;
}

// Copies of every direction: all memory is the host's, so a known direction
// picks the driver's call for it and cudaMemcpyDefault lets the driver tell.
cudaError_t copy(void* dst, const void* src, std::size_t bytes, int kind, cudaStream_t stream, bool wait) {
  // The context comes first, ahead of the check of the direction, so a failure to get one hides a
  // bad direction.
  VORN_RUNTIME_CONTEXT();
  // Replaces the null stream by the one the current call form stands for, which a live
  // PerThreadForm changes. The wait below must use this same stream.
  stream = default_stream(stream);
  CUresult status = CUDA_SUCCESS;
  switch (kind) {
    case cudaMemcpyHostToHost:
    case cudaMemcpyHostToDevice:
    case cudaMemcpyDeviceToHost:
    case cudaMemcpyDeviceToDevice:
    case cudaMemcpyDefault: status = cuMemcpyAsync(device(dst), device(src), bytes, stream); break;
    default: return record(kInvalidMemcpyDirection);
  }
  // A blocking copy is an asynchronous one followed by a wait for the stream. The wait covers
  // earlier work queued there as well, and is skipped if the copy was not accepted.
  if (status == CUDA_SUCCESS && wait) status = cuStreamSynchronize(stream);
  return driver(status);
}

cudaError_t set(void* dst, int value, std::size_t bytes, cudaStream_t stream, bool wait) {
  VORN_RUNTIME_CONTEXT();
  stream = default_stream(stream);
  // Only the low byte of the value is used, as with memset: 257 fills with 1 and -1 fills with
  // 0xFF.
  CUresult status = cuMemsetD8Async(device(dst), static_cast<unsigned char>(value), bytes, stream);
  if (status == CUDA_SUCCESS && wait) status = cuStreamSynchronize(stream);
  return driver(status);
}

cudaError_t copy_2d(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                    std::size_t height, int kind, cudaStream_t stream, bool wait) {
  VORN_RUNTIME_CONTEXT();
  // The direction is checked for range and then plays no part, since the descriptor below marks
  // both sides as unified. The test relies on the kinds being consecutive, with HostToHost first
  // and Default last.
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return record(kInvalidMemcpyDirection);
  // A row must fit in the pitch on both sides, or rows would overlap. A width of 100 with pitches
  // of 128 passes; a width of 130 does not.
  if (width > dpitch || width > spitch) return record(12);  // cudaErrorInvalidPitchValue
  stream = default_stream(stream);
  // Zeroing the descriptor leaves the starting x and y offsets at 0, so both sides begin exactly
  // at the given pointers.
  CUDA_MEMCPY2D copy{};
  copy.srcMemoryType = copy.dstMemoryType = 4;  // unified: every address is the host's
  copy.srcDevice = device(src);
  copy.srcPitch = spitch;
  copy.dstDevice = device(dst);
  copy.dstPitch = dpitch;
  copy.WidthInBytes = width;
  copy.Height = height;
  CUresult status = cuMemcpy2DAsync_v2(&copy, stream);
  if (status == CUDA_SUCCESS && wait) status = cuStreamSynchronize(stream);
  return driver(status);
}

// Moves no data: it resolves a host symbol to its device address, checks the range and adds the
// offset. Errors are recorded here, so callers return the status as it is.
cudaError_t symbol_copy(const void* symbol, std::size_t offset, std::size_t bytes, CUdeviceptr& at) {
  VORN_RUNTIME_CONTEXT();
  std::size_t size = 0;
  if (cudaError_t status = Registry::instance().variable(symbol, at, size); status) return record(status);
  // Written as a subtraction so that a huge byte count cannot wrap around. With a size of 16 and
  // an offset of 12, 4 bytes are left: 4 pass and 8 fail. An offset equal to the size passes for 0
  // bytes.
  if (offset > size || bytes > size - offset) return record(kInvalidValue);
  at += offset;
  return kSuccess;
}

// The shape checks the runtime makes before a launch reaches the driver.
bool valid_configuration(dim3 grid, dim3 block) {
  // The first factor is widened so that the product is computed in size_t and large dimensions do
  // not wrap at 32 bits.
  const auto threads = std::size_t(block.x) * block.y * block.z;
  // Both the product and the single axes are bounded: 32x32x1 is 1024 threads and passes, 32x32x2
  // fails on the product, and 1x1x65 fails on z although it has just 65 threads. grid.x has no
  // upper bound here, so the driver judges it.
  return grid.x > 0 && grid.y > 0 && grid.z > 0 && block.x > 0 && block.y > 0 && block.z > 0 && threads <= 1024 &&
         block.x <= 1024 && block.y <= 1024 && block.z <= 64 && grid.y <= 65535 && grid.z <= 65535;
}

// Finds the kernel registered for a host function, checks the shape and hands both to the driver.
// Both kernel launch entry points that start work come through here, so a rule placed here holds
// for the two of them.
cudaError_t launch(const void* function, dim3 grid, dim3 block, void** args, std::size_t shared_bytes,
                   cudaStream_t stream) {
  VORN_RUNTIME_CONTEXT();
  CUfunction kernel = nullptr;
  // Looked up before the shape is checked, so an unknown function is reported even if the shape is
  // bad as well.
  if (cudaError_t status = Registry::instance().function(function, kernel); status) return record(status);
  if (!valid_configuration(grid, block)) return record(kInvalidConfiguration);
  const CUresult status = cuLaunchKernel(kernel, grid.x, grid.y, grid.z, block.x, block.y, block.z,
                                         unsigned(shared_bytes), default_stream(stream), args, nullptr);
  // The driver refuses shapes and shared memory it cannot give with an invalid value.
  return record(status == CUDA_ERROR_INVALID_VALUE ? kInvalidConfiguration : from_driver(status));
}

// While alive, the null stream is the calling thread's default stream.
struct PerThreadForm {
  // Sets a flag that default_stream() depends on for as long as the object lives. It must
  // therefore be constructed before the call whose null stream it is to change.
  PerThreadForm() { per_thread_call() = true; }
  // Clears the flag and does not restore an earlier value, so two of these must not be nested: the
  // inner one would end the outer one's effect. The wrappers at the end call the plain functions,
  // which create none.
  ~PerThreadForm() { per_thread_call() = false; }
  // A copy would clear the flag when it died, while the original was still in use.
  PerThreadForm(const PerThreadForm&) = delete;
  PerThreadForm& operator=(const PerThreadForm&) = delete;
};

}  // namespace

extern "C" {

// Errors.

cudaError_t cudaGetLastError() { return take_last_error(); }
cudaError_t cudaPeekAtLastError() { return peek_last_error(); }

// Devices.

cudaError_t cudaDriverGetVersion(int* version) {
  if (!version) return record(kInvalidValue);
  return driver(cuDriverGetVersion(version));
}

// Answers from a constant and touches neither driver nor context, so it works where no device can
// be opened.
cudaError_t cudaRuntimeGetVersion(int* version) {
  if (!version) return record(kInvalidValue);
  *version = kRuntimeVersion;
  return kSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (!count) return record(kInvalidValue);
  // Initialises the driver without creating a context, so a program can count devices cheaply.
  // When that fails the count is still set, to 0, next to the error.
  if (CUresult status = cuInit(0); status) {
    *count = 0;
    return driver(status);
  }
  return driver(cuDeviceGetCount(count));
}

cudaError_t cudaGetDevice(int* device_out) {
  if (!device_out) return record(kInvalidValue);
  // There is one device, number 0, yet the context is made first so that a broken driver shows up
  // as an error and not as a valid device.
  VORN_RUNTIME_CONTEXT();
  *device_out = 0;
  return kSuccess;
}

cudaError_t cudaSetDevice(int device_ordinal) {
  // Device 0 is the only one. Other ordinals are turned away before a context is created for them.
  if (device_ordinal != 0) return record(kInvalidDevice);
  VORN_RUNTIME_CONTEXT();
  return kSuccess;
}

// The two flag arguments are ignored; the call is the same as choosing the device.
cudaError_t cudaInitDevice(int device_ordinal, unsigned int, unsigned int) { return cudaSetDevice(device_ordinal); }

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  VORN_RUNTIME_CONTEXT();
  // The mask takes out one bit and passes the others on: 0xC becomes 0x4.
  return driver(cuDevicePrimaryCtxSetFlags_v2(0, flags & ~0x8u));  // cudaDeviceMapHost: always so here
}

cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
  if (!flags) return record(kInvalidValue);
  VORN_RUNTIME_CONTEXT();
  return driver(cuCtxGetFlags(flags));
}

cudaError_t cudaDeviceGetAttribute(int* value, int attr, int device_ordinal) {
  if (!value) return record(kInvalidValue);
  if (device_ordinal != 0) return record(kInvalidDevice);
  VORN_RUNTIME_CONTEXT();
  return driver(cuDeviceGetAttribute(value, attr, device_ordinal));
}

// The record of the device, filled from the driver's attributes (their
// numbers are the driver's CU_DEVICE_ATTRIBUTE_* values).
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device_ordinal) {
  if (!prop) return record(kInvalidValue);
  if (device_ordinal != 0) return record(kInvalidDevice);
  VORN_RUNTIME_CONTEXT();
  // Filled locally and copied out at the end, so the caller never sees a half-filled record.
  // Fields that are not set below stay zero.
  cudaDeviceProp p{};
  cuDeviceGetName(p.name, sizeof p.name, 0);
  CUuuid uuid{};
  cuDeviceGetUuid_v2(&uuid, 0);
  std::memcpy(p.uuid.bytes, uuid.bytes, sizeof uuid.bytes);
  cuDeviceTotalMem_v2(&p.totalGlobalMem, 0);
  p.sharedMemPerBlock = std::size_t(attribute(8));
  p.regsPerBlock = attribute(12);
  p.warpSize = attribute(10);
  p.memPitch = std::size_t(attribute(11));
  p.maxThreadsPerBlock = attribute(1);
  // The three axes have consecutive attribute numbers: i = 0, 1, 2 reads 2, 3, 4 for the block
  // limits and 5, 6, 7 for the grid limits.
  for (int i = 0; i < 3; ++i) {
    p.maxThreadsDim[i] = attribute(2 + i);
    p.maxGridSize[i] = attribute(5 + i);
  }
  p.totalConstMem = std::size_t(attribute(9));
  p.major = attribute(75);
  p.minor = attribute(76);
  p.textureAlignment = std::size_t(attribute(14));
  p.texturePitchAlignment = std::size_t(attribute(51));
  p.multiProcessorCount = attribute(16);
  p.integrated = attribute(18);
  p.canMapHostMemory = attribute(19);
  p.surfaceAlignment = std::size_t(attribute(30));
  p.concurrentKernels = attribute(31);
  p.pciBusID = attribute(33);
  p.pciDeviceID = attribute(34);
  p.pciDomainID = attribute(50);
  p.asyncEngineCount = attribute(40);
  p.unifiedAddressing = attribute(41);
  p.memoryBusWidth = attribute(37);
  p.l2CacheSize = attribute(38);
  p.persistingL2CacheMaxSize = attribute(108);
  p.maxThreadsPerMultiProcessor = attribute(39);
  p.streamPrioritiesSupported = attribute(78);
  p.globalL1CacheSupported = attribute(79);
  p.localL1CacheSupported = attribute(80);
  p.sharedMemPerMultiprocessor = std::size_t(attribute(81));
  p.regsPerMultiprocessor = attribute(82);
  p.managedMemory = attribute(83);
  p.hostNativeAtomicSupported = attribute(86);
  p.pageableMemoryAccess = attribute(88);
  p.concurrentManagedAccess = attribute(89);
  p.canUseHostPointerForRegisteredMem = attribute(91);
  p.cooperativeLaunch = attribute(95);
  p.sharedMemPerBlockOptin = std::size_t(attribute(97));
  p.directManagedMemAccessFromHost = attribute(101);
  p.maxBlocksPerMultiProcessor = attribute(106);
  p.accessPolicyMaxWindowSize = attribute(109);
  p.reservedSharedMemPerBlock = std::size_t(attribute(111));
  p.hostRegisterSupported = attribute(99);
  p.memoryPoolsSupported = attribute(115);
  p.memoryPoolSupportedHandleTypes = unsigned(attribute(119));
  *prop = p;
  return kSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  // The wait covers the whole context, not one stream as in cudaStreamSynchronize.
  VORN_RUNTIME_CONTEXT();
  return driver(cuCtxSynchronize());
}

cudaError_t cudaDeviceReset() {
  VORN_RUNTIME_CONTEXT();
  return driver(cuDevicePrimaryCtxReset_v2(0));
}

cudaError_t cudaDeviceSetLimit(int limit, std::size_t value) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuCtxSetLimit(limit, value));
}

cudaError_t cudaDeviceGetLimit(std::size_t* value, int limit) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuCtxGetLimit(value, limit));
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* least, int* greatest) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuCtxGetStreamPriorityRange(least, greatest));
}

cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t* pool, int device_ordinal) {
  // The ordinal goes to the driver unchanged, so the driver's own error comes back for a bad one;
  // cudaSetDevice by contrast checks it itself.
  VORN_RUNTIME_CONTEXT();
  return driver(cuDeviceGetDefaultMemPool(pool, device_ordinal));
}

cudaError_t cudaDeviceGetMemPool(cudaMemPool_t* pool, int device_ordinal) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuDeviceGetMemPool(pool, device_ordinal));
}

cudaError_t cudaDeviceSetMemPool(int device_ordinal, cudaMemPool_t pool) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuDeviceSetMemPool(device_ordinal, pool));
}

// Memory.

cudaError_t cudaMalloc(void** pointer, std::size_t bytes) {
  if (!pointer) return record(kInvalidValue);
  VORN_RUNTIME_CONTEXT();
  *pointer = nullptr;
  // The pointer has been set to null above, before the size is looked at. An empty request and a
  // failed allocation therefore both leave null behind.
  if (bytes == 0) return kSuccess;  // the runtime answers a null pointer for nothing
  CUdeviceptr address = 0;
  if (CUresult status = cuMemAlloc_v2(&address, bytes); status) return driver(status);
  *pointer = reinterpret_cast<void*>(uintptr_t(address));
  return kSuccess;
}

cudaError_t cudaMallocManaged(void** pointer, std::size_t bytes, unsigned int flags) {
  // Unlike cudaMalloc, a size of 0 is an error here. On failure the caller's pointer keeps its old
  // value, because it is written after the driver has succeeded.
  if (!pointer || bytes == 0) return record(kInvalidValue);
  VORN_RUNTIME_CONTEXT();
  CUdeviceptr address = 0;
  if (CUresult status = cuMemAllocManaged(&address, bytes, flags); status) return driver(status);
  *pointer = reinterpret_cast<void*>(uintptr_t(address));
  return kSuccess;
}

cudaError_t cudaMallocPitch(void** pointer, std::size_t* pitch, std::size_t width, std::size_t height) {
  if (!pointer || !pitch) return record(kInvalidValue);
  VORN_RUNTIME_CONTEXT();
  CUdeviceptr address = 0;
  // The driver chooses the row pitch and writes it straight to the caller. The last argument is
  // the element size in bytes, which the driver takes into account for the pitch.
  if (CUresult status = cuMemAllocPitch_v2(&address, pitch, width, height, 16); status) return driver(status);
  *pointer = reinterpret_cast<void*>(uintptr_t(address));
  return kSuccess;
}

cudaError_t cudaHostAlloc(void** pointer, std::size_t bytes, unsigned int flags) {
  if (!pointer) return record(kInvalidValue);
  VORN_RUNTIME_CONTEXT();
  // The driver fills in the caller's pointer itself, as this is a host pointer and needs no
  // conversion from CUdeviceptr.
  return driver(cuMemHostAlloc(pointer, bytes, flags));
}

cudaError_t cudaMallocHost(void** pointer, std::size_t bytes) { return cudaHostAlloc(pointer, bytes, 0); }

cudaError_t cudaFree(void* pointer) {
  // Freeing null succeeds before the context is asked for, so cleanup code can do it even when no
  // context can be made.
  if (!pointer) return kSuccess;
  VORN_RUNTIME_CONTEXT();
  return driver(cuMemFree_v2(device(pointer)));
}

cudaError_t cudaFreeHost(void* pointer) {
  if (!pointer) return kSuccess;
  VORN_RUNTIME_CONTEXT();
  return driver(cuMemFreeHost(pointer));
}

cudaError_t cudaMallocAsync(void** pointer, std::size_t bytes, cudaStream_t stream) {
  if (!pointer) return record(kInvalidValue);
  VORN_RUNTIME_CONTEXT();
  CUdeviceptr address = 0;
  // The size is passed on as it is, without cudaMalloc's special case for 0. The allocation takes
  // its place in the stream's order, after the work queued before it.
  if (CUresult status = cuMemAllocAsync(&address, bytes, default_stream(stream)); status) return driver(status);
  *pointer = reinterpret_cast<void*>(uintptr_t(address));
  return kSuccess;
}

cudaError_t cudaMallocFromPoolAsync(void** pointer, std::size_t bytes, cudaMemPool_t pool, cudaStream_t stream) {
  if (!pointer) return record(kInvalidValue);
  VORN_RUNTIME_CONTEXT();
  CUdeviceptr address = 0;
  if (CUresult status = cuMemAllocFromPoolAsync(&address, bytes, pool, default_stream(stream)); status)
    return driver(status);
  *pointer = reinterpret_cast<void*>(uintptr_t(address));
  return kSuccess;
}

cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream) {
  VORN_RUNTIME_CONTEXT();
  // Freed in stream order, so work queued earlier on this stream can still use the memory. Null is
  // not filtered out here as it is in cudaFree.
  return driver(cuMemFreeAsync(device(pointer), default_stream(stream)));
}

cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuMemGetInfo_v2(free_bytes, total_bytes));
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, int kind) {
  // The null stream stands for the default one, and copy() waits for it before returning.
  return copy(dst, src, bytes, kind, nullptr, true);
}
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, int kind, cudaStream_t stream) {
  // Returns once the copy is queued, so both buffers must stay valid until the stream has reached
  // it.
  return copy(dst, src, bytes, kind, stream, false);
}
cudaError_t cudaMemcpy2D(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                         std::size_t height, int kind) {
  return copy_2d(dst, dpitch, src, spitch, width, height, kind, nullptr, true);
}
cudaError_t cudaMemcpy2DAsync(void* dst, std::size_t dpitch, const void* src, std::size_t spitch, std::size_t width,
                              std::size_t height, int kind, cudaStream_t stream) {
  return copy_2d(dst, dpitch, src, spitch, width, height, kind, stream, false);
}
cudaError_t cudaMemset(void* dst, int value, std::size_t bytes) { return set(dst, value, bytes, nullptr, true); }
cudaError_t cudaMemsetAsync(void* dst, int value, std::size_t bytes, cudaStream_t stream) {
  return set(dst, value, bytes, stream, false);
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, std::size_t bytes, std::size_t offset, int kind) {
  CUdeviceptr at = 0;
  // The symbol and range are checked first, so an unknown symbol is reported ahead of a bad
  // direction. The status was recorded in symbol_copy and is not recorded again.
  if (cudaError_t status = symbol_copy(symbol, offset, bytes, at); status) return status;
  // The destination is a device variable, so the directions that end on the host are refused;
  // cudaMemcpyDefault leaves it to the driver.
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return record(kInvalidMemcpyDirection);
  return copy(reinterpret_cast<void*>(uintptr_t(at)), src, bytes, kind, nullptr, true);
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, std::size_t bytes, std::size_t offset, int kind) {
  CUdeviceptr at = 0;
  if (cudaError_t status = symbol_copy(symbol, offset, bytes, at); status) return status;
  // The mirror of cudaMemcpyToSymbol: the variable is the source, so the directions that start on
  // the host are refused.
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return record(kInvalidMemcpyDirection);
  return copy(dst, reinterpret_cast<const void*>(uintptr_t(at)), bytes, kind, nullptr, true);
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, std::size_t bytes, std::size_t offset,
                                    int kind, cudaStream_t stream) {
  CUdeviceptr at = 0;
  // The symbol is resolved during the call, so a bad name or range is reported at once. Only the
  // copy itself waits in the stream.
  if (cudaError_t status = symbol_copy(symbol, offset, bytes, at); status) return status;
  return copy(reinterpret_cast<void*>(uintptr_t(at)), src, bytes, kind, stream, false);
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, std::size_t bytes, std::size_t offset, int kind,
                                      cudaStream_t stream) {
  CUdeviceptr at = 0;
  if (cudaError_t status = symbol_copy(symbol, offset, bytes, at); status) return status;
  return copy(dst, reinterpret_cast<const void*>(uintptr_t(at)), bytes, kind, stream, false);
}

cudaError_t cudaGetSymbolAddress(void** address, const void* symbol) {
  if (!address) return record(kInvalidValue);
  CUdeviceptr at = 0;
  // An offset and a length of 0 fit a variable of whatever size, so the range check passes and the
  // call is a pure address lookup.
  if (cudaError_t status = symbol_copy(symbol, 0, 0, at); status) return status;
  *address = reinterpret_cast<void*>(uintptr_t(at));
  return kSuccess;
}

cudaError_t cudaGetSymbolSize(std::size_t* size, const void* symbol) {
  if (!size) return record(kInvalidValue);
  VORN_RUNTIME_CONTEXT();
  CUdeviceptr at = 0;
  // The registry writes the size straight into the caller's variable. The address it also delivers
  // is dropped.
  return record(Registry::instance().variable(symbol, at, *size));
}

cudaError_t cudaHostRegister(void* pointer, std::size_t bytes, unsigned int flags) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuMemHostRegister_v2(pointer, bytes, flags));
}

cudaError_t cudaHostUnregister(void* pointer) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuMemHostUnregister(pointer));
}

cudaError_t cudaHostGetDevicePointer(void** device_pointer, void* host_pointer, unsigned int flags) {
  if (!device_pointer) return record(kInvalidValue);
  VORN_RUNTIME_CONTEXT();
  CUdeviceptr address = 0;
  // The result goes through a local, so the caller's pointer is untouched when the driver refuses
  // the host pointer.
  if (CUresult status = cuMemHostGetDevicePointer_v2(&address, host_pointer, flags); status) return driver(status);
  *device_pointer = reinterpret_cast<void*>(uintptr_t(address));
  return kSuccess;
}

// Memory the driver does not know is the host's own, unregistered memory.
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* pointer) {
  if (!attributes) return record(kInvalidValue);
  VORN_RUNTIME_CONTEXT();
  cudaPointerAttributes a{};
  a.device = -2;  // cudaInvalidDeviceId
  unsigned int type = 0;
  bool managed = false;
  // Whether the driver knows the address decides between the branches. A failure is an expected
  // answer here, so it is not recorded and the call still succeeds.
  if (cuPointerGetAttribute(&type, 2, device(pointer)) == CUDA_SUCCESS) {  // CU_POINTER_ATTRIBUTE_MEMORY_TYPE
    int is_managed = 0;
    cuPointerGetAttribute(&is_managed, 8, device(pointer));  // CU_POINTER_ATTRIBUTE_IS_MANAGED
    managed = is_managed != 0;
    a.device = 0;
    // Managed is tested first, because managed memory also has an ordinary memory type that would
    // otherwise decide. What is neither managed nor of type 1 counts as device memory.
    a.type = managed ? cudaMemoryTypeManaged : type == 1 ? cudaMemoryTypeHost : cudaMemoryTypeDevice;
    a.devicePointer = const_cast<void*>(pointer);
    // Device memory reports no host pointer, while host and managed memory report the same address
    // on both sides.
    a.hostPointer = a.type == cudaMemoryTypeDevice ? nullptr : const_cast<void*>(pointer);
  } else {
    a.type = cudaMemoryTypeUnregistered;
    a.hostPointer = const_cast<void*>(pointer);
  }
  *attributes = a;
  return kSuccess;
}

// Streams and events.

cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuStreamCreateWithPriority(stream, flags, priority));
}
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  // The simpler creation calls end in cudaStreamCreateWithPriority, so the context check is made
  // there once. Priority 0 is the default.
  return cudaStreamCreateWithPriority(stream, flags, 0);
}
cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithPriority(stream, 0, 0); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  VORN_RUNTIME_CONTEXT();
  // The handle is used as given. Mapping null to the default stream, as the other stream calls do,
  // would ask the driver to destroy a stream the program did not create.
  return driver(cuStreamDestroy_v2(stream));
}
cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuStreamSynchronize(default_stream(stream)));
}
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  VORN_RUNTIME_CONTEXT();
  const CUresult status = cuStreamQuery(default_stream(stream));
  // The status is returned without going through record(), so polling a busy stream leaves the
  // thread's last error alone. Other failures are recorded as usual.
  return status == CUDA_ERROR_NOT_READY ? cudaError_t(status) : driver(status);  // not ready is no error
}
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  VORN_RUNTIME_CONTEXT();
  // Holds back later work on the stream until the event is complete; the calling thread does not
  // wait.
  return driver(cuStreamWaitEvent(default_stream(stream), event, flags));
}
cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned int* flags) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuStreamGetFlags(default_stream(stream), flags));
}
cudaError_t cudaStreamGetPriority(cudaStream_t stream, int* priority) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuStreamGetPriority(default_stream(stream), priority));
}
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t function, void* user_data) {
  VORN_RUNTIME_CONTEXT();
  // The function runs on a driver thread once earlier work in the stream is done, so user_data
  // must stay valid until then.
  return driver(cuLaunchHostFunc(default_stream(stream), function, user_data));
}
cudaError_t cudaStreamBeginCapture(cudaStream_t stream, int mode) {
  VORN_RUNTIME_CONTEXT();
  // From here to cudaStreamEndCapture, work put on this stream is recorded into a graph and not
  // run. Both calls must name the same stream, and a null stream must mean the same one in both.
  return driver(cuStreamBeginCapture_v2(default_stream(stream), mode));
}
cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuStreamEndCapture(default_stream(stream), graph));
}
cudaError_t cudaStreamIsCapturing(cudaStream_t stream, int* status) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuStreamIsCapturing(default_stream(stream), status));
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuEventCreate(event, flags));
}
cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, 0); }
cudaError_t cudaEventDestroy(cudaEvent_t event) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuEventDestroy_v2(event));
}
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  VORN_RUNTIME_CONTEXT();
  // The event completes when the stream reaches this point, so what it marks depends on the work
  // already queued.
  return driver(cuEventRecord(event, default_stream(stream)));
}
cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuEventRecordWithFlags(event, default_stream(stream), flags));
}
cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuEventSynchronize(event));
}
cudaError_t cudaEventQuery(cudaEvent_t event) {
  VORN_RUNTIME_CONTEXT();
  const CUresult status = cuEventQuery(event);
  // As in cudaStreamQuery, an unfinished event is an answer and not a failure, so it bypasses
  // record().
  return status == CUDA_ERROR_NOT_READY ? cudaError_t(status) : driver(status);
}
cudaError_t cudaEventElapsedTime(float* milliseconds, cudaEvent_t start, cudaEvent_t end) {
  VORN_RUNTIME_CONTEXT();
  // Both events must have been recorded and completed before the driver can give a time.
  return driver(cuEventElapsedTime_v2(milliseconds, start, end));
}

// Graphs.

cudaError_t cudaGraphCreate(cudaGraph_t* graph, unsigned int flags) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuGraphCreate(graph, flags));
}
cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuGraphDestroy(graph));
}
cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags) {
  VORN_RUNTIME_CONTEXT();
  // The executable graph is a snapshot: changes made to the graph afterwards do not reach it.
  return driver(cuGraphInstantiateWithFlags(exec, graph, flags));
}
cudaError_t cudaGraphInstantiateWithFlags(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags) {
  return cudaGraphInstantiate(exec, graph, flags);
}
cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream) {
  VORN_RUNTIME_CONTEXT();
  // The whole graph runs as one item in the stream's order, so it starts after the work queued
  // there before.
  return driver(cuGraphLaunch(exec, default_stream(stream)));
}
cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec) {
  VORN_RUNTIME_CONTEXT();
  return driver(cuGraphExecDestroy(exec));
}

// Launches.

unsigned __cudaPushCallConfiguration(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream) {
  // First half of a kernel call in compiled host code: the launch shape is saved here, then the
  // kernel's host stub takes it back with __cudaPopCallConfiguration and calls cudaLaunchKernel.
  // The 0 returned tells the calling code to go on to the stub.
  push_configuration({grid, block, shared_bytes, stream});
  return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3* grid, dim3* block, std::size_t* shared_bytes, cudaStream_t* stream) {
  CallConfiguration configuration{};
  // Nothing to pop means that a stub was called without a push before it. The four outputs are
  // then left as they were.
  if (!pop_configuration(configuration)) return record(kMissingConfiguration);
  *grid = configuration.grid;
  *block = configuration.block;
  *shared_bytes = configuration.shared_bytes;
  *stream = configuration.stream;
  return kSuccess;
}

cudaError_t cudaLaunchKernel(const void* function, dim3 grid, dim3 block, void** args, std::size_t shared_bytes,
                             cudaStream_t stream) {
  return launch(function, grid, block, args, shared_bytes, stream);
}

cudaError_t cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* function, void** args) {
  if (!config) return record(kInvalidValue);
  // Refused outright, since ignoring an attribute would start the kernel under other terms than
  // the caller asked for.
  if (config->numAttrs > 0) return record(kNotSupported);  // launch attributes: not through the runtime yet
  return launch(function, config->gridDim, config->blockDim, args, config->dynamicSmemBytes, config->stream);
}

// Grid-wide synchronisation needs every block resident at once, which the block pool does not promise.
cudaError_t cudaLaunchCooperativeKernel(const void*, dim3, dim3, void**, std::size_t, cudaStream_t) {
  return record(kNotSupported);
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* function) {
  if (!attributes) return record(kInvalidValue);
  VORN_RUNTIME_CONTEXT();
  CUfunction kernel = nullptr;
  // The host function's address is the key. The driver's attributes can be read only from the
  // kernel handle that the registry finds for it.
  if (cudaError_t status = Registry::instance().function(function, kernel); status) return record(status);
  cudaFuncAttributes a{};
  int value = 0;
  const auto get = [&](CUfunction_attribute which) {
    // Reset for each query, because the lambda shares one variable: without this, a query that
    // fails and writes nothing would repeat the previous attribute's value.
    value = 0;
    cuFuncGetAttribute(&value, which, kernel);
    return value;
  };
  // The numbers 0 to 9 are the driver's function attributes, in the order in which the fields are
  // filled.
  a.maxThreadsPerBlock = get(0);
  a.sharedSizeBytes = std::size_t(get(1));
  a.constSizeBytes = std::size_t(get(2));
  a.localSizeBytes = std::size_t(get(3));
  a.numRegs = get(4);
  a.ptxVersion = get(5);
  a.binaryVersion = get(6);
  a.cacheModeCA = get(7);
  a.maxDynamicSharedSizeBytes = get(8);
  a.preferredShmemCarveout = get(9);
  *attributes = a;
  return kSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* function, int attr, int value) {
  VORN_RUNTIME_CONTEXT();
  CUfunction kernel = nullptr;
  if (cudaError_t status = Registry::instance().function(function, kernel); status) return record(status);
  // The attribute number is passed on unchanged, so the driver decides whether it exists and may
  // be set.
  return driver(cuFuncSetAttribute(kernel, attr, value));
}

cudaError_t cudaFuncSetCacheConfig(const void* function, int config) {
  VORN_RUNTIME_CONTEXT();
  CUfunction kernel = nullptr;
  if (cudaError_t status = Registry::instance().function(function, kernel); status) return record(status);
  return driver(cuFuncSetCacheConfig(kernel, config));
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* blocks, const void* function, int block_size,
                                                                   std::size_t shared_bytes, unsigned int flags) {
  VORN_RUNTIME_CONTEXT();
  CUfunction kernel = nullptr;
  if (cudaError_t status = Registry::instance().function(function, kernel); status) return record(status);
  // The block size is one thread count, x times y times z: an 8x8x4 block is passed as 256.
  return driver(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(blocks, kernel, block_size, shared_bytes, flags));
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const void* function, int block_size,
                                                          std::size_t shared_bytes) {
  return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(blocks, function, block_size, shared_bytes, 0);
}

// The registrations the host code of a program makes before main.

void** __cudaRegisterFatBinary(void* wrapper) {
  // Compiled host code passes a small wrapper, and the device image hangs off its data member.
  // This runs before main, so it stores the image and leaves the context alone; an error could not
  // be returned from here.
  const auto* fatbin = static_cast<const FatbinWrapper*>(wrapper);
  // The handle is the image's index, one past, so no handle is null.
  return reinterpret_cast<void**>(Registry::instance().add_image(fatbin->data) + 1);
}

// Nothing is left to finish at this point, because each function and variable is added to the
// registry as its registration arrives.
void __cudaRegisterFatBinaryEnd(void**) {}
void __cudaUnregisterFatBinary(void**) {}  // modules stay until the process ends

void __cudaRegisterFunction(void** handle, const char* host_stub, char*, const char* device_name, int, void*, void*,
                            void*, void*, int*) {
  // Taking 1 off the handle undoes the step in __cudaRegisterFatBinary: the first image has index
  // 0 and handle 1. The stub's address is the key that launch() later looks up, and the device
  // name finds the kernel within the image.
  Registry::instance().add_function(reinterpret_cast<std::size_t>(handle) - 1, host_stub, device_name);
}

void __cudaRegisterVar(void** handle, char* host_variable, char*, const char* device_name, int, std::size_t, int, int) {
  // The host variable's address becomes the key by which cudaMemcpyToSymbol and its relatives find
  // the device variable. The declared size is ignored here.
  Registry::instance().add_variable(reinterpret_cast<std::size_t>(handle) - 1, host_variable, device_name);
}

// The per-thread-default-stream forms: the null stream is the calling thread's own.
#define VORN_RUNTIME_PER_THREAD(suffix, name, params, args) \
  cudaError_t name##_##suffix params {                      \
    PerThreadForm form;                                     \
    return name args;                                       \
  }
// The first entry defines cudaMemcpy_ptds, which sets the flag, calls cudaMemcpy and clears the
// flag after the result is known. Calls without a stream parameter take the ptds suffix and those
// with one take ptsz. A new entry must repeat the plain function's parameters in the same order,
// since host code links to these names directly.
VORN_RUNTIME_PER_THREAD(ptds, cudaMemcpy, (void* d, const void* s, std::size_t n, int k), (d, s, n, k))
VORN_RUNTIME_PER_THREAD(ptds, cudaMemset, (void* d, int v, std::size_t n), (d, v, n))
VORN_RUNTIME_PER_THREAD(ptds, cudaMemcpy2D,
                        (void* d, std::size_t dp, const void* s, std::size_t sp, std::size_t w, std::size_t h, int k),
                        (d, dp, s, sp, w, h, k))
VORN_RUNTIME_PER_THREAD(ptds, cudaMemcpyToSymbol, (const void* y, const void* s, std::size_t n, std::size_t o, int k),
                        (y, s, n, o, k))
VORN_RUNTIME_PER_THREAD(ptds, cudaMemcpyFromSymbol, (void* d, const void* y, std::size_t n, std::size_t o, int k),
                        (d, y, n, o, k))
VORN_RUNTIME_PER_THREAD(ptsz, cudaMemcpyAsync, (void* d, const void* s, std::size_t n, int k, cudaStream_t t),
                        (d, s, n, k, t))
VORN_RUNTIME_PER_THREAD(ptsz, cudaMemsetAsync, (void* d, int v, std::size_t n, cudaStream_t t), (d, v, n, t))
VORN_RUNTIME_PER_THREAD(ptsz, cudaStreamSynchronize, (cudaStream_t t), (t))
VORN_RUNTIME_PER_THREAD(ptsz, cudaStreamQuery, (cudaStream_t t), (t))
VORN_RUNTIME_PER_THREAD(ptsz, cudaStreamWaitEvent, (cudaStream_t t, cudaEvent_t e, unsigned int f), (t, e, f))
VORN_RUNTIME_PER_THREAD(ptsz, cudaEventRecord, (cudaEvent_t e, cudaStream_t t), (e, t))
VORN_RUNTIME_PER_THREAD(ptsz, cudaLaunchHostFunc, (cudaStream_t t, cudaHostFn_t f, void* u), (t, f, u))
VORN_RUNTIME_PER_THREAD(ptsz, cudaLaunchKernel,
                        (const void* f, dim3 g, dim3 b, void** a, std::size_t s, cudaStream_t t), (f, g, b, a, s, t))
VORN_RUNTIME_PER_THREAD(ptsz, cudaMallocAsync, (void** p, std::size_t n, cudaStream_t t), (p, n, t))
VORN_RUNTIME_PER_THREAD(ptsz, cudaFreeAsync, (void* p, cudaStream_t t), (p, t))
VORN_RUNTIME_PER_THREAD(ptsz, cudaGraphLaunch, (cudaGraphExec_t g, cudaStream_t t), (g, t))
VORN_RUNTIME_PER_THREAD(ptsz, cudaStreamBeginCapture, (cudaStream_t t, int m), (t, m))
VORN_RUNTIME_PER_THREAD(ptsz, cudaStreamEndCapture, (cudaStream_t t, cudaGraph_t* g), (t, g))
VORN_RUNTIME_PER_THREAD(ptsz, cudaStreamIsCapturing, (cudaStream_t t, int* s), (t, s))
#undef VORN_RUNTIME_PER_THREAD

}  // extern "C"
