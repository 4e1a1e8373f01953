#include "gpu/curand/curand_table.h"

namespace vorn::gpu::curand::sys {
VORN_DEFINE_BOUND_LIBRARY(VORN_CURAND_FUNCTIONS, {"curand"})
VORN_CURAND_FUNCTIONS(VORN_TABLE_FORWARD)
}  // namespace vorn::gpu::curand::sys
