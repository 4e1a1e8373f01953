// Names and descriptions of the driver's status values. The names are the
// driver's enumerator names; the descriptions are this library's own words.
#include "call_gate.h"
#include "entry_points.h"

namespace {

const char* description_of(CUresult value) {
  switch (value) {
    case CUDA_SUCCESS: return "the call succeeded";
    case CUDA_ERROR_INVALID_VALUE: return "an argument is outside the range the call accepts";
    case CUDA_ERROR_OUT_OF_MEMORY: return "the device has no memory left for the request";
    case CUDA_ERROR_NOT_INITIALIZED: return "the driver has not been initialised with cuInit";
    case CUDA_ERROR_DEINITIALIZED: return "the driver is shutting down";
    case CUDA_ERROR_PROFILER_DISABLED: return "the profiler is disabled for this run";
    case CUDA_ERROR_PROFILER_NOT_INITIALIZED: return "the profiler was not initialised";
    case CUDA_ERROR_PROFILER_ALREADY_STARTED: return "the profiler is already running";
    case CUDA_ERROR_PROFILER_ALREADY_STOPPED: return "the profiler is already stopped";
    case CUDA_ERROR_STUB_LIBRARY: return "a stub library was loaded in place of the real driver";
    case CUDA_ERROR_DEVICE_UNAVAILABLE: return "the device is busy or otherwise unavailable";
    case CUDA_ERROR_NO_DEVICE: return "no usable device was found";
    case CUDA_ERROR_INVALID_DEVICE: return "the device ordinal or handle does not name a device";
    case CUDA_ERROR_DEVICE_NOT_LICENSED: return "the device has no valid licence";
    case CUDA_ERROR_INVALID_IMAGE: return "the module image is not one the driver can load";
    case CUDA_ERROR_INVALID_CONTEXT: return "no usable context is current, or the context handle is not valid";
    case CUDA_ERROR_CONTEXT_ALREADY_CURRENT: return "the context is already current";
    case CUDA_ERROR_MAP_FAILED: return "a mapping could not be made";
    case CUDA_ERROR_UNMAP_FAILED: return "a mapping could not be undone";
    case CUDA_ERROR_ARRAY_IS_MAPPED: return "the array is mapped and cannot be destroyed";
    case CUDA_ERROR_ALREADY_MAPPED: return "the resource is already mapped";
    case CUDA_ERROR_NO_BINARY_FOR_GPU: return "the image holds no code that this device can run";
    case CUDA_ERROR_ALREADY_ACQUIRED: return "the resource has already been acquired";
    case CUDA_ERROR_NOT_MAPPED: return "the resource is not mapped";
    case CUDA_ERROR_NOT_MAPPED_AS_ARRAY: return "the mapped resource is not an array";
    case CUDA_ERROR_NOT_MAPPED_AS_POINTER: return "the mapped resource is not a pointer";
    case CUDA_ERROR_ECC_UNCORRECTABLE: return "an uncorrectable memory error was detected";
    case CUDA_ERROR_UNSUPPORTED_LIMIT: return "the limit is not supported by this device";
    case CUDA_ERROR_CONTEXT_ALREADY_IN_USE: return "the context is already in use by another thread";
    case CUDA_ERROR_PEER_ACCESS_UNSUPPORTED: return "peer access between these devices is not supported";
    case CUDA_ERROR_INVALID_PTX: return "the PTX could not be compiled";
    case CUDA_ERROR_INVALID_GRAPHICS_CONTEXT: return "the graphics context is not valid";
    case CUDA_ERROR_NVLINK_UNCORRECTABLE: return "an uncorrectable interconnect error was detected";
    case CUDA_ERROR_JIT_COMPILER_NOT_FOUND: return "the PTX compiler could not be found";
    case CUDA_ERROR_UNSUPPORTED_PTX_VERSION: return "the PTX version is not supported by this driver";
    case CUDA_ERROR_JIT_COMPILATION_DISABLED: return "PTX compilation is disabled";
    case CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY: return "the execution affinity is not supported";
    case CUDA_ERROR_UNSUPPORTED_DEVSIDE_SYNC:
      return "the code uses device-side synchronisation that this device cannot run";
    case CUDA_ERROR_INVALID_SOURCE: return "the kernel source is not valid";
    case CUDA_ERROR_FILE_NOT_FOUND: return "the file could not be found or read";
    case CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND: return "a symbol needed by a shared object was not found";
    case CUDA_ERROR_SHARED_OBJECT_INIT_FAILED: return "a shared object failed to initialise";
    case CUDA_ERROR_OPERATING_SYSTEM: return "an operating-system call failed";
    case CUDA_ERROR_INVALID_HANDLE: return "the handle does not name a live object of the right kind";
    case CUDA_ERROR_ILLEGAL_STATE: return "the object is not in a state that allows the call";
    case CUDA_ERROR_LOSSY_QUERY: return "the query would lose information";
    case CUDA_ERROR_NOT_FOUND: return "the named symbol or kernel was not found";
    case CUDA_ERROR_NOT_READY: return "the work has not finished yet";
    case CUDA_ERROR_ILLEGAL_ADDRESS: return "a kernel accessed memory at an invalid address";
    case CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES: return "the launch needs more resources than the device has";
    case CUDA_ERROR_LAUNCH_TIMEOUT: return "the kernel ran past the time limit";
    case CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING: return "the launch uses incompatible texturing";
    case CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED: return "peer access is already enabled";
    case CUDA_ERROR_PEER_ACCESS_NOT_ENABLED: return "peer access has not been enabled";
    case CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE: return "the primary context is already active";
    case CUDA_ERROR_CONTEXT_IS_DESTROYED: return "the context has been destroyed";
    case CUDA_ERROR_ASSERT: return "a device-side assertion failed";
    case CUDA_ERROR_TOO_MANY_PEERS: return "too many peers";
    case CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED: return "the host memory is already registered";
    case CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED: return "the host memory is not registered";
    case CUDA_ERROR_HARDWARE_STACK_ERROR: return "a kernel overflowed its hardware stack";
    case CUDA_ERROR_ILLEGAL_INSTRUCTION: return "a kernel executed an illegal instruction";
    case CUDA_ERROR_MISALIGNED_ADDRESS: return "a kernel accessed memory at a misaligned address";
    case CUDA_ERROR_INVALID_ADDRESS_SPACE: return "a kernel used an address in the wrong address space";
    case CUDA_ERROR_INVALID_PC: return "a kernel's program counter became invalid";
    case CUDA_ERROR_LAUNCH_FAILED: return "the kernel failed while running";
    case CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE: return "the cooperative launch has too many blocks";
    case CUDA_ERROR_NOT_PERMITTED: return "the operation is not permitted";
    case CUDA_ERROR_NOT_SUPPORTED: return "the operation is not supported by this device";
    case CUDA_ERROR_SYSTEM_NOT_READY: return "the system is not ready";
    case CUDA_ERROR_SYSTEM_DRIVER_MISMATCH: return "the driver and kernel module versions differ";
    case CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE: return "forward compatibility is not supported on this device";
    case CUDA_ERROR_MPS_CONNECTION_FAILED: return "the connection to the multi-process server failed";
    case CUDA_ERROR_MPS_RPC_FAILURE: return "a call to the multi-process server failed";
    case CUDA_ERROR_MPS_SERVER_NOT_READY: return "the multi-process server is not ready";
    case CUDA_ERROR_MPS_MAX_CLIENTS_REACHED: return "the multi-process server has the most clients it allows";
    case CUDA_ERROR_MPS_MAX_CONNECTIONS_REACHED: return "the multi-process server has the most connections it allows";
    case CUDA_ERROR_MPS_CLIENT_TERMINATED: return "the multi-process client was terminated";
    case CUDA_ERROR_CDP_NOT_SUPPORTED: return "dynamic parallelism is not supported";
    case CUDA_ERROR_CDP_VERSION_MISMATCH: return "the dynamic-parallelism versions do not match";
    case CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED:
      return "the operation is not allowed while the stream is being captured";
    case CUDA_ERROR_STREAM_CAPTURE_INVALIDATED: return "the capture was invalidated by an earlier error";
    case CUDA_ERROR_STREAM_CAPTURE_MERGE: return "two independent captures would have to be merged";
    case CUDA_ERROR_STREAM_CAPTURE_UNMATCHED: return "the capture was not started on this stream";
    case CUDA_ERROR_STREAM_CAPTURE_UNJOINED: return "the capture forked into a stream that did not join it again";
    case CUDA_ERROR_STREAM_CAPTURE_ISOLATION: return "the capture would depend on work outside it";
    case CUDA_ERROR_STREAM_CAPTURE_IMPLICIT: return "the capture would depend on the legacy stream implicitly";
    case CUDA_ERROR_CAPTURED_EVENT: return "the event was recorded in a capture and cannot be used here";
    case CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD: return "the capture must be ended on the thread that began it";
    case CUDA_ERROR_TIMEOUT: return "the wait timed out";
    case CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE: return "the graph update was not possible";
    case CUDA_ERROR_EXTERNAL_DEVICE: return "an external device failed";
    case CUDA_ERROR_INVALID_CLUSTER_SIZE: return "the cluster size is not valid";
    case CUDA_ERROR_FUNCTION_NOT_LOADED: return "the function is not loaded";
    case CUDA_ERROR_INVALID_RESOURCE_TYPE: return "the resource type is not valid";
    case CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION: return "the resource configuration is not valid";
    case CUDA_ERROR_UNKNOWN: return "an unknown error occurred";
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

CUresult cuGetErrorName(CUresult error, const char** pStr) {
  SOFTGPU_ENTER_ANYTIME();
  if (!pStr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = vorn::gpu::driver_status_name(error);
  return *pStr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetErrorString(CUresult error, const char** pStr) {
  SOFTGPU_ENTER_ANYTIME();
  if (!pStr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = vorn::gpu::driver_status_name(error) ? description_of(error) : nullptr;
  return *pStr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // extern "C"
