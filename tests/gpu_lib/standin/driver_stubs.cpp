// A stand-in driver for the discovery and error tests: every bound function
// exists and reports success without doing anything, except the two error
// queries (driver_errors.cpp), which override these weak definitions.
#include "gpu/driver/sys/driver_api.h"

extern "C" {
#define VORN_STANDIN_FUNCTION(ret, name, params, args) \
  __attribute__((weak, visibility("default"))) ret name params { return CUDA_SUCCESS; }
VORN_DRIVER_FUNCTIONS(VORN_STANDIN_FUNCTION)
#undef VORN_STANDIN_FUNCTION
}
