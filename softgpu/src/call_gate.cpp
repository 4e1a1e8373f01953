#include "call_gate.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "control_state.h"
#include "stream.h"

namespace softgpu {

namespace {
std::atomic<bool> initialized{false};
std::atomic<bool> forked_after_init{false};

// A child forked after cuInit has none of the parent's stream workers or pool
// threads, and may have inherited locks held by them: its work would never
// run and its waits would never end. As the vendor's driver does, a child
// forked from an initialised driver gets CUDA_ERROR_NOT_INITIALIZED instead.
void mark_forked_child() {
  if (initialized.load(std::memory_order_relaxed)) forked_after_init.store(true, std::memory_order_relaxed);
}
[[maybe_unused]] const int kForkGuard = pthread_atfork(nullptr, nullptr, &mark_forked_child);
}  // namespace

bool driver_initialized() {
  return initialized.load(std::memory_order_acquire) && !forked_after_init.load(std::memory_order_relaxed);
}
bool forked_from_initialized_driver() { return forked_after_init.load(std::memory_order_relaxed); }
bool in_host_function() { return Stream::running() != nullptr; }
void mark_driver_initialized() { initialized.store(true, std::memory_order_release); }

CUresult enter_call(const char* function) {
  ControlState& control = ControlState::instance();
  if (control.tracing.load(std::memory_order_relaxed)) control.record_call(function);
  if (control.faults_armed.load(std::memory_order_relaxed)) return control.take_fault(function);
  return CUDA_SUCCESS;
}

void trace_release(CUdeviceptr address) {
  ControlState& control = ControlState::instance();
  if (control.tracing.load(std::memory_order_relaxed)) control.record_release(address);
}

}  // namespace softgpu
