// Definitions of the commit that metered kernels call once per thread
// (device_totals.h), one per kind of target:
//   warp    (PTX) the threads of a warp that reach the commit together sum
//           their fuel and XOR their signatures with shuffles, and one lane
//           adds the warp's amounts to the module's totals with two atomics;
//           a partly active warp's threads add their own;
//   atomic  (any target) every thread adds its own amounts atomically.
// The totals are sums and XORs, so they do not depend on how the threads are
// grouped. Nothing is added when both amounts are 0.
#pragma once

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/PassManager.h"

namespace vorn::kernel_metering {

enum class CommitKind { Warp, Atomic };

// "warp" or "atomic"; false for anything else.
bool parse_commit_kind(llvm::StringRef text, CommitKind &kind);

class KernelCommitPass : public llvm::PassInfoMixin<KernelCommitPass> {
public:
  explicit KernelCommitPass(CommitKind kind) : kind_(kind) {}
  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static bool isRequired() { return true; }

private:
  CommitKind kind_;
};

} // namespace vorn::kernel_metering
