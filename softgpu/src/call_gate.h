#pragma once
// The prologue of every driver entry point: the call trace, injected faults
// and the "driver not initialised" answer.
#include <atomic>

#include "control_state.h"
#include "cuda_abi/driver_types.h"
#include "stream.h"

namespace softgpu {

// Inline, as every entry point runs them.
namespace gate_state {
inline std::atomic<bool> initialized{false};
inline std::atomic<bool> forked_after_init{false};
}  // namespace gate_state

// Records the call when tracing is on; returns the injected status when a
// fault armed for this function falls due, CUDA_SUCCESS otherwise.
inline CUresult enter_call(const char* function) {
  ControlState& control = ControlState::instance();
  if (control.tracing.load(std::memory_order_relaxed)) control.record_call(function);
  if (control.faults_armed.load(std::memory_order_relaxed)) return control.take_fault(function);
  return CUDA_SUCCESS;
}

// Records a device address being released when tracing is on.
void trace_release(CUdeviceptr address);

inline bool driver_initialized() {
  return gate_state::initialized.load(std::memory_order_acquire) &&
         !gate_state::forked_after_init.load(std::memory_order_relaxed);
}
// True while the thread runs a stream's operation (a host function may be one).
inline bool in_host_function() { return Stream::running() != nullptr; }
inline void mark_driver_initialized() { gate_state::initialized.store(true, std::memory_order_release); }
// True in a process forked after the driver was initialised (see call_gate.cpp).
inline bool forked_from_initialized_driver() { return gate_state::forked_after_init.load(std::memory_order_relaxed); }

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
