// Hands the accumulators' addresses from caller to callee.
//
// A metered function looks the accumulators' addresses up once (a dynamic
// thread-local access). A local function that only direct calls reach gets
// them from its caller instead: two trailing parameters are added to it and
// every call passes the caller's addresses, so the callee does no lookup.
#pragma once

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"

namespace llvm {
class Function;
class GlobalVariable;
} // namespace llvm

namespace vorn::metering {

// Widens every qualifying function of `functions` (replaced there by its
// widened copy, which is also returned). Call sites pass the accumulators
// themselves; a metered caller then substitutes its own looked-up addresses.
llvm::SmallPtrSet<llvm::Function *, 32>
pass_addresses_to_local_functions(llvm::SmallVectorImpl<llvm::Function *> &functions, llvm::GlobalVariable *fuel,
                                  llvm::GlobalVariable *signature);

} // namespace vorn::metering
