// A stand-in driver for the discovery and error tests: every bound function
// exists and reports success without doing anything, except the two error
// queries (driver_errors.cpp), which override these weak definitions.
#include "gpu/driver/sys/driver_api.h"

extern "C" {
#define VORN_DRIVER_FUNCTION(name, params, args) \
  __attribute__((weak, visibility("default"))) CUresult name params { return CUDA_SUCCESS; }
#include "gpu/driver/sys/driver_functions.def"
#undef VORN_DRIVER_FUNCTION
}
