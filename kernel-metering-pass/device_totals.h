// The module's device-side words, by the names of kernel_metering_symbols.h.
#pragma once

#include <cstdint>

#include "metering/kernel_metering_symbols.h"

namespace llvm {
class GlobalVariable;
class Module;
} // namespace llvm

namespace vorn::kernel_metering {

// The module's word of that name: its own definition, or a weak one holding
// `initial` that the definition in another unit (the finalize kernel's)
// replaces at link time.
llvm::GlobalVariable *device_total(llvm::Module &module, const char *name, uint64_t initial = 0);

// Device globals live in the global address space of the GPU target.
unsigned device_global_address_space(const llvm::Module &module);

} // namespace vorn::kernel_metering
