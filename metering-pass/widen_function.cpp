#include "widen_function.h"

#include "llvm/IR/Constants.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Instructions.h"

using namespace llvm;

namespace vorn::metering {
namespace {

// The attribute list with `added` attribute-free parameters appended.
AttributeList widened_attributes(LLVMContext &context, const AttributeList &original, unsigned parameters,
                                 unsigned added) {
  SmallVector<AttributeSet, 8> arguments;
  for (unsigned i = 0; i < parameters; ++i)
    arguments.push_back(original.getParamAttrs(i));
  arguments.append(added, AttributeSet());
  return AttributeList::get(context, original.getFnAttrs(), original.getRetAttrs(), arguments);
}

} // namespace

Function *widen_function(Function &function, ArrayRef<Type *> types, ArrayRef<StringRef> names) {
  FunctionType *type = function.getFunctionType();
  SmallVector<Type *, 8> parameters(type->params().begin(), type->params().end());
  parameters.append(types.begin(), types.end());
  auto *widened_type = FunctionType::get(type->getReturnType(), parameters, type->isVarArg());
  Function *widened =
      Function::Create(widened_type, function.getLinkage(), function.getAddressSpace(), "", function.getParent());
  widened->copyAttributesFrom(&function);
  widened->setComdat(function.getComdat());
  widened->setAttributes(
      widened_attributes(function.getContext(), function.getAttributes(), type->getNumParams(), types.size()));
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
  for (unsigned i = 0; i < names.size(); ++i)
    widened->getArg(type->getNumParams() + i)->setName(names[i]);
  widened->takeName(&function);
  return widened;
}

void rewrite_direct_calls(Function &old, Function &widened, function_ref<SmallVector<Value *, 2>(CallBase &)> arguments,
                          TailCalls tail_calls) {
  for (Use &use : make_early_inc_range(old.uses())) {
    auto *call = dyn_cast<CallBase>(use.getUser());
    if (!call || !call->isCallee(&use))
      continue;
    SmallVector<Value *, 8> passed(call->args());
    SmallVector<Value *, 2> added = arguments(*call);
    passed.append(added.begin(), added.end());
    SmallVector<OperandBundleDef, 1> bundles;
    call->getOperandBundlesAsDefs(bundles);
    CallBase *replacement;
    if (auto *invoke = dyn_cast<InvokeInst>(call)) {
      replacement =
          InvokeInst::Create(&widened, invoke->getNormalDest(), invoke->getUnwindDest(), passed, bundles, "", call);
    } else {
      auto *plain = cast<CallInst>(call);
      CallInst *widened_call = CallInst::Create(&widened, passed, bundles, "", call);
      CallInst::TailCallKind kind = plain->getTailCallKind();
      if (tail_calls == TailCalls::Drop && kind != CallInst::TCK_MustTail)
        kind = CallInst::TCK_None;
      widened_call->setTailCallKind(kind);
      replacement = widened_call;
    }
    replacement->setCallingConv(call->getCallingConv());
    replacement->setAttributes(
        widened_attributes(call->getContext(), call->getAttributes(), call->arg_size(), added.size()));
    replacement->copyMetadata(*call);
    replacement->setDebugLoc(call->getDebugLoc());
    replacement->takeName(call);
    call->replaceAllUsesWith(replacement);
    call->eraseFromParent();
  }
  // Only metadata can still refer to the old function.
  if (!old.use_empty())
    old.replaceAllUsesWith(ConstantExpr::getBitCast(&widened, old.getType()));
  old.eraseFromParent();
}

} // namespace vorn::metering
