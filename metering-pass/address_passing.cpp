#include "address_passing.h"

#include "local_copies.h"
#include "widen_function.h"

#include "llvm/IR/Constants.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"

using namespace llvm;

namespace vorn::metering {
namespace {

// Only copies of inline functions and templates (made local once metered)
// and functions local already; all their uses must be direct calls of the
// exact type, so every caller can be rewritten.
bool takes_addresses(const Function &function) {
  const bool local_or_merged = function.hasLocalLinkage() || function.hasLinkOnceLinkage() ||
                               function.hasWeakLinkage() || function.hasAvailableExternallyLinkage();
  if (!local_or_merged || function.isVarArg() || function.isDeclaration())
    return false;
  for (const Argument &argument : function.args())
    if (argument.hasInAllocaAttr() || argument.hasPreallocatedAttr() || argument.hasSwiftErrorAttr())
      return false;
  for (const BasicBlock &block : function)
    for (const Instruction &instruction : block)
      if (const auto *call = dyn_cast<CallInst>(&instruction); call && call->isMustTailCall())
        return false;
  for (const Use &use : function.uses()) {
    const auto *call = dyn_cast<CallBase>(use.getUser());
    if (!call || !call->isCallee(&use) || call->getFunctionType() != function.getFunctionType() ||
        !(isa<CallInst>(call) || isa<InvokeInst>(call)))
      return false;
    if (const auto *plain = dyn_cast<CallInst>(call); plain && plain->isMustTailCall())
      return false;
  }
  return true;
}

// The function with the accumulators' addresses as two last parameters, its
// calls passing the accumulators; local to this unit, so a metered copy is
// never merged with another unit's.
Function *widen(Function &function, GlobalVariable *fuel, GlobalVariable *signature) {
  Function *widened = widen_function(function, {fuel->getType(), signature->getType()},
                                     {"metering.fuel.address", "metering.signature.address"});
  keep_apart(*widened);
  rewrite_direct_calls(
      function, *widened,
      [&](CallBase &) {
        return SmallVector<Value *, 2>{fuel, signature};
      },
      TailCalls::Keep);
  return widened;
}

} // namespace

SmallPtrSet<Function *, 32> pass_addresses_to_local_functions(SmallVectorImpl<Function *> &functions,
                                                              GlobalVariable *fuel, GlobalVariable *signature) {
  SmallPtrSet<Function *, 32> widened;
  for (Function *&function : functions) {
    if (!takes_addresses(*function))
      continue;
    function = widen(*function, fuel, signature);
    widened.insert(function);
  }
  return widened;
}

} // namespace vorn::metering
