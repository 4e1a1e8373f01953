// The commit of metered kernels for the PTX target: the threads of a warp
// that reach the commit together sum their fuel and XOR their signatures with
// shuffles, and one lane adds the warp's amounts to the module's totals with
// two atomics. A partly active warp's threads add their own. The totals are
// sums and XORs, so they do not depend on how the threads are grouped.
#pragma once

#include "llvm/IR/PassManager.h"

namespace vorn::kernel_metering {

class WarpCommitPass : public llvm::PassInfoMixin<WarpCommitPass> {
public:
  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static bool isRequired() { return true; }
};

} // namespace vorn::kernel_metering
