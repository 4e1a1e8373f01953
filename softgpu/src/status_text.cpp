// Names and descriptions of the driver's status values. The names are the
// driver's enumerator names; the descriptions are this library's own words.
#include "call_gate.h"
#include "gpu/driver/sys/driver_api.h"

namespace {

struct StatusText {
  CUresult value;
  const char* name;
  const char* description;
};

const char* description_of(CUresult value) {
  switch (value) {
    case 0: return "the call succeeded";
    case 1: return "an argument is outside the range the call accepts";
    case 2: return "the device has no memory left for the request";
    case 3: return "the driver has not been initialised with cuInit";
    case 4: return "the driver is shutting down";
    case 5: return "the profiler is disabled for this run";
    case 6: return "the profiler was not initialised";
    case 7: return "the profiler is already running";
    case 8: return "the profiler is already stopped";
    case 34: return "a stub library was loaded in place of the real driver";
    case 46: return "the device is busy or otherwise unavailable";
    case 100: return "no usable device was found";
    case 101: return "the device ordinal or handle does not name a device";
    case 102: return "the device has no valid licence";
    case 200: return "the module image is not one the driver can load";
    case 201: return "no usable context is current, or the context handle is not valid";
    case 202: return "the context is already current";
    case 205: return "a mapping could not be made";
    case 206: return "a mapping could not be undone";
    case 207: return "the array is mapped and cannot be destroyed";
    case 208: return "the resource is already mapped";
    case 209: return "the image holds no code that this device can run";
    case 210: return "the resource has already been acquired";
    case 211: return "the resource is not mapped";
    case 212: return "the mapped resource is not an array";
    case 213: return "the mapped resource is not a pointer";
    case 214: return "an uncorrectable memory error was detected";
    case 215: return "the limit is not supported by this device";
    case 216: return "the context is already in use by another thread";
    case 217: return "peer access between these devices is not supported";
    case 218: return "the PTX could not be compiled";
    case 219: return "the graphics context is not valid";
    case 220: return "an uncorrectable interconnect error was detected";
    case 221: return "the PTX compiler could not be found";
    case 222: return "the PTX version is not supported by this driver";
    case 223: return "PTX compilation is disabled";
    case 224: return "the execution affinity is not supported";
    case 225: return "the code uses device-side synchronisation that this device cannot run";
    case 300: return "the kernel source is not valid";
    case 301: return "the file could not be found or read";
    case 302: return "a symbol needed by a shared object was not found";
    case 303: return "a shared object failed to initialise";
    case 304: return "an operating-system call failed";
    case 400: return "the handle does not name a live object of the right kind";
    case 401: return "the object is not in a state that allows the call";
    case 402: return "the query would lose information";
    case 500: return "the named symbol or kernel was not found";
    case 600: return "the work has not finished yet";
    case 700: return "a kernel accessed memory at an invalid address";
    case 701: return "the launch needs more resources than the device has";
    case 702: return "the kernel ran past the time limit";
    case 703: return "the launch uses incompatible texturing";
    case 704: return "peer access is already enabled";
    case 705: return "peer access has not been enabled";
    case 708: return "the primary context is already active";
    case 709: return "the context has been destroyed";
    case 710: return "a device-side assertion failed";
    case 711: return "too many peers";
    case 712: return "the host memory is already registered";
    case 713: return "the host memory is not registered";
    case 714: return "a kernel overflowed its hardware stack";
    case 715: return "a kernel executed an illegal instruction";
    case 716: return "a kernel accessed memory at a misaligned address";
    case 717: return "a kernel used an address in the wrong address space";
    case 718: return "a kernel's program counter became invalid";
    case 719: return "the kernel failed while running";
    case 720: return "the cooperative launch has too many blocks";
    case 800: return "the operation is not permitted";
    case 801: return "the operation is not supported by this device";
    case 802: return "the system is not ready";
    case 803: return "the driver and kernel module versions differ";
    case 804: return "forward compatibility is not supported on this device";
    case 805: return "the connection to the multi-process server failed";
    case 806: return "a call to the multi-process server failed";
    case 807: return "the multi-process server is not ready";
    case 808: return "the multi-process server has the most clients it allows";
    case 809: return "the multi-process server has the most connections it allows";
    case 810: return "the multi-process client was terminated";
    case 811: return "dynamic parallelism is not supported";
    case 812: return "the dynamic-parallelism versions do not match";
    case 900: return "the operation is not allowed while the stream is being captured";
    case 901: return "the capture was invalidated by an earlier error";
    case 902: return "two independent captures would have to be merged";
    case 903: return "the capture was not started on this stream";
    case 904: return "the capture forked into a stream that did not join it again";
    case 905: return "the capture would depend on work outside it";
    case 906: return "the capture would depend on the legacy stream implicitly";
    case 907: return "the event was recorded in a capture and cannot be used here";
    case 908: return "the capture must be ended on the thread that began it";
    case 909: return "the wait timed out";
    case 910: return "the graph update was not possible";
    case 911: return "an external device failed";
    case 912: return "the cluster size is not valid";
    case 913: return "the function is not loaded";
    case 914: return "the resource type is not valid";
    case 915: return "the resource configuration is not valid";
    case 999: return "an unknown error occurred";
    default: return nullptr;
  }
}

const char* name_of(CUresult value) {
  switch (value) {
#define VORN_DRIVER_STATUS(name, number) \
  case number: return #name;
#include "gpu/driver/sys/driver_status.def"
#undef VORN_DRIVER_STATUS
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

CUresult cuGetErrorName(CUresult error, const char** pStr) {
  SOFTGPU_ENTER_ANYTIME();
  if (!pStr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = name_of(error);
  return *pStr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetErrorString(CUresult error, const char** pStr) {
  SOFTGPU_ENTER_ANYTIME();
  if (!pStr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = name_of(error) ? description_of(error) : nullptr;
  return *pStr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // extern "C"
