#include "call_gate.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "control_state.h"

namespace softgpu {

namespace {
std::atomic<bool> initialized{false};
}  // namespace

bool driver_initialized() { return initialized.load(std::memory_order_acquire); }
void mark_driver_initialized() { initialized.store(true, std::memory_order_release); }

CUresult enter_call(const char* function) {
  ControlState& control = ControlState::instance();
  if (control.tracing.load(std::memory_order_relaxed)) control.record_call(function);
  if (control.faults_armed.load(std::memory_order_relaxed)) return control.take_fault(function);
  return CUDA_SUCCESS;
}

}  // namespace softgpu
