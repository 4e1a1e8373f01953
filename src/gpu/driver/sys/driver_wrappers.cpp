#include "gpu/driver/sys/driver_wrappers.h"

#include "gpu/driver/sys/driver_table.h"

namespace vorn::gpu::sys {

#define VORN_DRIVER_FUNCTION(name, params, args)                                                 \
  CUresult name params {                                                                          \
    return reinterpret_cast<driver_entry::name##_fn>(culib().entries[driver_entry::name]) args; \
  }
#include "gpu/driver/sys/driver_functions.def"
#undef VORN_DRIVER_FUNCTION

}  // namespace vorn::gpu::sys
