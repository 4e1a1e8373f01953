// Metered copies of inline functions, templates and their constant tables
// stay apart from the unmetered copies other units have of them.
#pragma once

namespace llvm {
class GlobalValue;
} // namespace llvm

namespace vorn::metering {

// Whether the linker may merge the value with another unit's copy.
bool mergeable(const llvm::GlobalValue &value);

// The value becomes local to its unit, so the linker never merges a metered
// copy with an unmetered one.
void keep_apart(llvm::GlobalValue &value);

} // namespace vorn::metering
