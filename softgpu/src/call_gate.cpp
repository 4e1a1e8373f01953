#include "call_gate.h"

#include <pthread.h>

namespace softgpu {

namespace {
// A child forked after cuInit has none of the parent's stream workers or pool
// threads, and may have inherited locks held by them: its work would never
// run and its waits would never end. As the vendor's driver does, a child
// forked from an initialised driver gets CUDA_ERROR_NOT_INITIALIZED instead.
void mark_forked_child() {
  if (gate_state::initialized.load(std::memory_order_relaxed))
    gate_state::forked_after_init.store(true, std::memory_order_relaxed);
}
[[maybe_unused]] const int kForkGuard = pthread_atfork(nullptr, nullptr, &mark_forked_child);
}  // namespace

void trace_release(CUdeviceptr address) {
  ControlState& control = ControlState::instance();
  if (control.tracing.load(std::memory_order_relaxed)) control.record_release(address);
}

}  // namespace softgpu
