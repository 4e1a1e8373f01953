#pragma once
// The driver's function table, generated from driver_functions.def: one entry
// per function, bound in the file's (ascending) order.
#include <cstddef>

#include "gpu/driver/sys/driver_types.h"
#include "gpu/lib/bound_library.h"

namespace vorn::gpu::sys {
namespace driver_entry {

enum Index : std::size_t {
#define VORN_DRIVER_FUNCTION(name, params, args) name,
#include "gpu/driver/sys/driver_functions.def"
#undef VORN_DRIVER_FUNCTION
  count
};

#define VORN_DRIVER_FUNCTION(name, params, args) using name##_fn = CUresult(*) params;
#include "gpu/driver/sys/driver_functions.def"
#undef VORN_DRIVER_FUNCTION

}  // namespace driver_entry

using DriverLibrary = lib::BoundLibrary<driver_entry::count>;
using DriverTable = DriverLibrary::Table;

extern constinit DriverLibrary driver_library;

// The driver's ready table ("cuda", then "nvcuda"), opened on first use.
inline const DriverTable& culib() { return driver_library.table(); }

// Whether the driver table is ready (without opening anything).
inline bool driver_library_ready() { return driver_library.ready(); }

}  // namespace vorn::gpu::sys
