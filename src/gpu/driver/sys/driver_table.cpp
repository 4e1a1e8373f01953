#include "gpu/driver/sys/driver_table.h"

namespace vorn::gpu::sys {
namespace {

constexpr const char* kBaseNames[] = {"cuda", "nvcuda"};

constexpr const char* kFunctionNames[] = {
#define VORN_DRIVER_FUNCTION(name, params, args) #name,
#include "gpu/driver/sys/driver_functions.def"
#undef VORN_DRIVER_FUNCTION
};

static_assert(std::size(kFunctionNames) == driver_entry::count);
static_assert(lib::names_ascending(kFunctionNames), "driver_functions.def must stay in ascending name order");

}  // namespace

constinit DriverLibrary driver_library{kBaseNames, kFunctionNames};

}  // namespace vorn::gpu::sys
