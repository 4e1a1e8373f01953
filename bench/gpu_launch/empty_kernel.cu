// The kernel whose launches the benchmark times: it does nothing, so a launch
// costs only its issue and the software GPU's dispatch.
#include "vorn_kernel.h"

extern "C" __global__ void empty_kernel() {}
VORN_REGISTER_KERNEL(empty_kernel)
