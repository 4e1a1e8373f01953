#include "device_totals.h"

#include "llvm/ADT/Triple.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/Module.h"

using namespace llvm;

namespace vorn::kernel_metering {

unsigned device_global_address_space(const Module &module) {
  return Triple(module.getTargetTriple()).isNVPTX() ? 1 : 0;
}

GlobalVariable *device_total(Module &module, const char *name, uint64_t initial) {
  if (GlobalVariable *existing = module.getNamedGlobal(name))
    return existing;
  Type *i64 = Type::getInt64Ty(module.getContext());
  auto *total = new GlobalVariable(module, i64, /*isConstant=*/false, GlobalValue::WeakAnyLinkage,
                                   ConstantInt::get(i64, initial), name, nullptr, GlobalValue::NotThreadLocal,
                                   device_global_address_space(module), /*isExternallyInitialized=*/true);
  total->setAlignment(Align(8));
  return total;
}

} // namespace vorn::kernel_metering
