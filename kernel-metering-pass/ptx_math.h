// The C library's correctly rounded math functions as the LLVM intrinsics the
// PTX back end turns into single instructions (sqrtf: sqrt.rn.f32, floorf:
// cvt.rmi.f32.f32, ...), for the PTX form of modules that the software GPU
// links with the C library instead. Correctly rounded, so both give the same
// bits. Other functions (expf, sinf, ...) are left as calls.
#pragma once

#include "llvm/IR/PassManager.h"

namespace vorn::kernel_metering {

class PtxMathPass : public llvm::PassInfoMixin<PtxMathPass> {
public:
  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static bool isRequired() { return true; }
};

} // namespace vorn::kernel_metering
