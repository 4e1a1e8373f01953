#include "runtime_declarations.h"

#include "metering/metering_symbols.h"

#include "llvm/IR/Constants.h"
#include "llvm/IR/GlobalVariable.h"

using namespace llvm;

namespace vorn::metering {
namespace {

// The accumulators live in the plug-in's own TLS block (hidden), so the
// local-dynamic model applies: the backend finds the module's TLS block once
// per function and reaches both words at fixed offsets from it.
GlobalVariable *declare_accumulator(Module &module, StringRef name) {
  Type *i64 = Type::getInt64Ty(module.getContext());
  auto *variable = dyn_cast_or_null<GlobalVariable>(module.getNamedValue(name));
  if (!variable) {
    variable = new GlobalVariable(module, i64, /*isConstant=*/false, GlobalValue::ExternalLinkage, nullptr, name,
                                  nullptr, GlobalValue::LocalDynamicTLSModel);
    variable->setAlignment(Align(8));
  }
  if (variable->isDeclaration())
    variable->setVisibility(GlobalValue::HiddenVisibility);
  variable->setThreadLocalMode(GlobalValue::LocalDynamicTLSModel);
  return variable;
}

// A hidden name of an exported counter, defined by the runtime in this
// library: reached directly, without the global offset table.
Constant *declare_counter(Module &module, StringRef name) {
  Type *i64 = Type::getInt64Ty(module.getContext());
  Constant *counter = module.getOrInsertGlobal(name, i64);
  if (auto *variable = dyn_cast<GlobalVariable>(counter); variable && variable->isDeclaration()) {
    variable->setVisibility(GlobalValue::HiddenVisibility);
    variable->setAlignment(Align(8));
  }
  return counter;
}

FunctionCallee declare_operation(Module &module, StringRef name, FunctionType *type) {
  FunctionCallee callee = module.getOrInsertFunction(name, type);
  if (auto *function = dyn_cast<Function>(callee.getCallee())) {
    if (function->isDeclaration())
      function->setVisibility(GlobalValue::HiddenVisibility);
    function->setDoesNotThrow();
  }
  return callee;
}

} // namespace

Runtime declare_runtime(Module &module) {
  LLVMContext &context = module.getContext();
  Type *void_type = Type::getVoidTy(context);
  Type *i64 = Type::getInt64Ty(context);
  Runtime runtime;
  runtime.fuel = declare_accumulator(module, symbols::kFuelAccumulator);
  runtime.signature = declare_accumulator(module, symbols::kSignatureAccumulator);
  runtime.fuel_remaining = declare_counter(module, symbols::kFuelRemainingHere);
  runtime.runtime_signature = declare_counter(module, symbols::kRuntimeSignatureHere);
  runtime.commit = declare_operation(module, symbols::kCommit, FunctionType::get(void_type, false));
  runtime.fuel_exhausted =
      declare_operation(module, symbols::kFuelExhausted, FunctionType::get(void_type, {i64}, false));
  if (auto *exhausted = dyn_cast<Function>(runtime.fuel_exhausted.getCallee())) {
    exhausted->setDoesNotReturn();
    exhausted->addFnAttr(Attribute::Cold);
  }
  runtime.account_alloc = declare_operation(module, symbols::kAccountAlloc, FunctionType::get(void_type, {i64}, false));
  runtime.account_dealloc =
      declare_operation(module, symbols::kAccountDealloc, FunctionType::get(void_type, {i64}, false));
  runtime.account_realloc =
      declare_operation(module, symbols::kAccountRealloc, FunctionType::get(void_type, {i64, i64}, false));
  runtime.usable_size =
      module.getOrInsertFunction("malloc_usable_size", FunctionType::get(i64, {Type::getInt8PtrTy(context)}, false));
  return runtime;
}

} // namespace vorn::metering
