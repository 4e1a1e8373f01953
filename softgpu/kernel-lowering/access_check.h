#pragma once
// The checked form of a module (vorn-kcc --check), run on device IR before
// the lowering: every load, store, atomic and memory intrinsic is checked,
// barriers and the kernels' returns are told to the checker.
//  - An access into a local or module variable the compiler can see is
//    compared with the variable's size inline; out of bounds calls
//    __vorn_check_object, which ends the launch.
//  - Every other access calls __vorn_check_access with its address and size;
//    the driver's checker decides against the live allocations, the block's
//    shared memory and the thread's stack, and watches shared memory for races.
//  - After each block barrier and __syncwarp, and before a kernel returns,
//    __vorn_check_sync tells the checker (barriers not all threads reach).
//  - The device heap's malloc and free (and C++'s new and delete) become
//    __vorn_check_malloc/_free, so the checker knows the heap's live blocks.
// Each call names its source position (debug information) through a
// VornCheckSite constant. The lowering maps the calls to the runtime table.
#include "llvm/IR/PassManager.h"

namespace vorn::kernel {

class AccessCheckPass : public llvm::PassInfoMixin<AccessCheckPass> {
public:
  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static bool isRequired() { return true; }
};

} // namespace vorn::kernel
