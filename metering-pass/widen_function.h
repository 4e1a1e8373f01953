// A function given more parameters, for both metering passes: the metering
// pass hands callees the accumulators' addresses, the kernel metering pass
// the caller's words. The new parameters come last and carry no attributes;
// the body, attributes and metadata move over unchanged.
#pragma once

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"

namespace llvm {
class CallBase;
class Function;
class Type;
class Value;
} // namespace llvm

namespace vorn::metering {

// The function again with `types` appended as parameters named `names`,
// under the old name; the old function is left empty, still called.
llvm::Function *widen_function(llvm::Function &function, llvm::ArrayRef<llvm::Type *> types,
                               llvm::ArrayRef<llvm::StringRef> names);

enum class TailCalls { Keep, Drop };

// Every direct call or invoke of `old` becomes one of `widened` that also
// passes `arguments(call)`. Drop a call's `tail` marker when an argument may
// be the caller's own stack memory (a musttail call stays one). Then `old`
// is erased.
void rewrite_direct_calls(llvm::Function &old, llvm::Function &widened,
                          llvm::function_ref<llvm::SmallVector<llvm::Value *, 2>(llvm::CallBase &)> arguments,
                          TailCalls tail_calls);

} // namespace vorn::metering
