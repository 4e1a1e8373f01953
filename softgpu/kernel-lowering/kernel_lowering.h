#pragma once
// The lowering of device IR (clang's CUDA device compilation for nvptx64) to
// a CPU kernel module for the software GPU:
//  - the module is retargeted to x86-64;
//  - every device function takes the running VornThread* first, and the index
//    registers become loads from it and its block;
//  - __shared__ variables become offsets into the block's shared memory, which
//    the driver allocates (no thread-local storage in the module);
//  - barriers, warp operations, traps, asserts, printf and nanosleep become
//    calls through the block's runtime table;
//  - each kernel gets a thread runner and, when it never waits for other
//    threads, a block runner (loops over blocks and threads); the module table
//    lists them with the parameter layouts and the __device__/__constant__
//    variables.
#include "llvm/IR/PassManager.h"

namespace vorn::kernel {

class KernelLoweringPass : public llvm::PassInfoMixin<KernelLoweringPass> {
public:
  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static bool isRequired() { return true; }
};

} // namespace vorn::kernel
