// Math calls of the PTX form of a module, resolved for a GPU:
//  - the C library's correctly rounded math functions become the LLVM
//    intrinsics the PTX back end turns into single instructions (sqrtf:
//    sqrt.rn.f32, floorf: cvt.rmi.f32.f32, ...); correctly rounded, so the
//    software GPU, which links the C library instead, gives the same bits;
//  - the software GPU's own built-ins (__vorn_activemask, __vorn_nanosleep)
//    become the PTX instructions they stand for;
//  - with a libdevice (the toolkit's nvvm/libdevice/libdevice.10.bc), every
//    other one (expf, sinf, ...) that it defines as __nv_<name> calls that
//    definition, linked into the module and internalised, so that the PTX
//    has no external call left for ptxas to refuse.
// It runs after the metering: the linked library functions charge nothing,
// as the C library's do on the software GPU. A call that stays external is
// reported on stderr.
#pragma once

#include <string>

#include "llvm/IR/PassManager.h"

namespace vorn::kernel_metering {

class PtxMathPass : public llvm::PassInfoMixin<PtxMathPass> {
public:
  explicit PtxMathPass(std::string libdevice = "") : libdevice_(std::move(libdevice)) {}
  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static bool isRequired() { return true; }

private:
  std::string libdevice_; // path of the libdevice bitcode, empty for none
};

} // namespace vorn::kernel_metering
