// The driver set-up the software GPU's benchmarks share. A benchmark has no
// use for a failed call's result, so a failure ends the run with the call's
// name and the status name.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "gpu/driver/sys/driver_api.h"

namespace vorn::bench {

inline void check(CUresult status, const char* what) {
  if (status == CUDA_SUCCESS) return;
  const char* name = "?";
  cuGetErrorName(status, &name);
  std::fprintf(stderr, "%s failed: %s\n", what, name);
  std::exit(1);
}

// The primary context of device 0, a non-blocking stream and one module.
struct DriverSession {
  CUcontext context = nullptr;
  CUstream stream = nullptr;
  CUmodule module = nullptr;

  explicit DriverSession(const char* module_path) {
    check(cuInit(0), "cuInit");
    check(cuDevicePrimaryCtxRetain(&context, 0), "cuDevicePrimaryCtxRetain");
    check(cuCtxSetCurrent(context), "cuCtxSetCurrent");
    check(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), "cuStreamCreate");
    check(cuModuleLoad(&module, module_path), "cuModuleLoad");
  }

  CUfunction function(const char* name) const {
    CUfunction found = nullptr;
    check(cuModuleGetFunction(&found, module, name), "cuModuleGetFunction");
    return found;
  }
};

// The run's one Session, made on first use. Its context is made current on the
// calling thread each time: benchmarks may run on threads of their own.
template <typename Session>
Session& run_session() {
  static Session session;
  check(cuCtxSetCurrent(session.context), "cuCtxSetCurrent");
  return session;
}

}  // namespace vorn::bench
