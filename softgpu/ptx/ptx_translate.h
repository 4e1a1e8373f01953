#pragma once
// PTX as device IR: a module for nvptx64 in the form clang's CUDA device
// compilation gives, so the kernel lowering takes it as it takes compiled
// CUDA C++. Registers become stack slots (promoted to values at the end),
// state spaces become address spaces, special registers, barriers and warp
// operations become the NVVM intrinsics; what has no intrinsic calls a
// function of the PTX support library (ptx_support.cu), linked afterwards.
#include <memory>
#include <string>

#include "common/result.h"
#include "ptx_syntax.h"

namespace llvm {
class LLVMContext;
class Module;
}  // namespace llvm

namespace vorn::ptx {

// What could not be translated, and the line of the PTX it came from.
struct TranslateError {
  int line = 0;
  std::string message;
};

Result<std::unique_ptr<llvm::Module>, TranslateError> translate(const Module& ptx, llvm::LLVMContext& context);

}  // namespace vorn::ptx
