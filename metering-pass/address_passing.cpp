#include "address_passing.h"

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

// The attribute list with two attribute-free parameters appended.
AttributeList widened_attributes(LLVMContext &context, const AttributeList &original, unsigned parameters) {
  SmallVector<AttributeSet, 8> arguments;
  for (unsigned i = 0; i < parameters; ++i)
    arguments.push_back(original.getParamAttrs(i));
  arguments.append(2, AttributeSet());
  return AttributeList::get(context, original.getFnAttrs(), original.getRetAttrs(), arguments);
}

void rewrite_call(CallBase &call, Function &widened, GlobalVariable *fuel, GlobalVariable *signature) {
  SmallVector<Value *, 8> arguments(call.args());
  arguments.push_back(fuel);
  arguments.push_back(signature);
  SmallVector<OperandBundleDef, 1> bundles;
  call.getOperandBundlesAsDefs(bundles);
  CallBase *replacement;
  if (auto *invoke = dyn_cast<InvokeInst>(&call)) {
    replacement =
        InvokeInst::Create(&widened, invoke->getNormalDest(), invoke->getUnwindDest(), arguments, bundles, "", &call);
  } else {
    CallInst *plain = CallInst::Create(&widened, arguments, bundles, "", &call);
    plain->setTailCallKind(cast<CallInst>(call).getTailCallKind());
    replacement = plain;
  }
  replacement->setCallingConv(call.getCallingConv());
  replacement->setAttributes(widened_attributes(call.getContext(), call.getAttributes(), call.arg_size()));
  replacement->copyMetadata(call);
  replacement->setDebugLoc(call.getDebugLoc());
  replacement->takeName(&call);
  call.replaceAllUsesWith(replacement);
  call.eraseFromParent();
}

Function *widen(Function &function, GlobalVariable *fuel, GlobalVariable *signature) {
  FunctionType *type = function.getFunctionType();
  SmallVector<Type *, 8> parameters(type->params().begin(), type->params().end());
  parameters.push_back(fuel->getType());
  parameters.push_back(signature->getType());
  auto *widened_type = FunctionType::get(type->getReturnType(), parameters, false);
  Function *widened = Function::Create(widened_type, GlobalValue::InternalLinkage, function.getAddressSpace(), "",
                                       function.getParent());
  widened->copyAttributesFrom(&function);
  // Local to this unit: a metered copy is never merged with another unit's.
  widened->setLinkage(GlobalValue::InternalLinkage);
  widened->setVisibility(GlobalValue::DefaultVisibility);
  widened->setDLLStorageClass(GlobalValue::DefaultStorageClass);
  widened->setComdat(nullptr);
  widened->setAttributes(widened_attributes(function.getContext(), function.getAttributes(), type->getNumParams()));
  SmallVector<std::pair<unsigned, MDNode *>, 4> metadata;
  function.getAllMetadata(metadata);
  for (const auto &[kind, node] : metadata)
    widened->addMetadata(kind, *node);
  function.clearMetadata();

  widened->getBasicBlockList().splice(widened->begin(), function.getBasicBlockList());
  for (unsigned i = 0; i < type->getNumParams(); ++i) {
    function.getArg(i)->replaceAllUsesWith(widened->getArg(i));
    widened->getArg(i)->takeName(function.getArg(i));
  }
  widened->getArg(type->getNumParams())->setName("metering.fuel.address");
  widened->getArg(type->getNumParams() + 1)->setName("metering.signature.address");
  widened->takeName(&function);

  for (Use &use : make_early_inc_range(function.uses()))
    rewrite_call(*cast<CallBase>(use.getUser()), *widened, fuel, signature);
  // Only metadata can still refer to the old function.
  function.replaceAllUsesWith(ConstantExpr::getBitCast(widened, function.getType()));
  function.eraseFromParent();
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
