#pragma once
// The prologue of every driver entry point: the call trace, injected faults
// and the "driver not initialised" answer.
#include "cuda_abi/driver_types.h"

namespace softgpu {

// Records the call when tracing is on; returns the injected status when a
// fault armed for this function falls due, CUDA_SUCCESS otherwise.
CUresult enter_call(const char* function);

// Records a device address being released when tracing is on.
void trace_release(CUdeviceptr address);

bool driver_initialized();
// True on a stream's worker thread, where host functions run.
bool in_host_function();
void mark_driver_initialized();
// True in a process forked after the driver was initialised (see call_gate.cpp).
bool forked_from_initialized_driver();

}  // namespace softgpu

// For entry points that work before cuInit (cuInit, cuGetErrorName, ...).
#define SOFTGPU_ENTER_ANYTIME()                                                                                 \
  do {                                                                                                          \
    if (CUresult softgpu_injected = ::softgpu::enter_call(__func__); softgpu_injected) return softgpu_injected; \
  } while (0)

// A host function may not call the driver (a wait for its own stream would
// never end); the driver documents CUDA_ERROR_NOT_PERMITTED for it.
#define SOFTGPU_ENTER()                                                      \
  do {                                                                       \
    SOFTGPU_ENTER_ANYTIME();                                                 \
    if (!::softgpu::driver_initialized()) return CUDA_ERROR_NOT_INITIALIZED; \
    if (::softgpu::in_host_function()) return CUDA_ERROR_NOT_PERMITTED;      \
  } while (0)
