// The metering runtime as instrumented code sees it: the two accumulators,
// the budget and the signature under their hidden names, and the
// operations it calls. Declared in the module being instrumented.
#pragma once

#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Module.h"

namespace vorn::metering {

struct Runtime {
  llvm::GlobalVariable *fuel = nullptr;
  llvm::GlobalVariable *signature = nullptr;
  llvm::Constant *fuel_remaining = nullptr;
  llvm::Constant *runtime_signature = nullptr;
  llvm::FunctionCallee commit;
  llvm::FunctionCallee fuel_exhausted;
  llvm::FunctionCallee account_alloc;
  llvm::FunctionCallee account_dealloc;
  llvm::FunctionCallee account_realloc;
  llvm::FunctionCallee usable_size; // the C allocator's malloc_usable_size
};

Runtime declare_runtime(llvm::Module &module);

} // namespace vorn::metering
