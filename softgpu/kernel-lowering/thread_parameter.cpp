// Kernels from the annotations, the VornThread* parameter of every device
// function, and the direct call graph.
#include "lowering_steps.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Metadata.h"
#include "llvm/Support/ErrorHandling.h"

using namespace llvm;

namespace vorn::kernel {

std::vector<std::pair<Function *, uint64_t>> take_kernel_annotations(Module &module) {
  std::vector<std::pair<Function *, uint64_t>> kernels;
  NamedMDNode *annotations = module.getNamedMetadata("nvvm.annotations");
  if (!annotations)
    return kernels;
  DenseMap<Function *, uint64_t> bounds; // the product of the maxntid values given
  for (MDNode *node : annotations->operands()) {
    if (node->getNumOperands() < 3)
      continue;
    auto *function = mdconst::dyn_extract_or_null<Function>(node->getOperand(0));
    auto *kind = dyn_cast_or_null<MDString>(node->getOperand(1));
    if (!function || !kind)
      continue;
    if (kind->getString() == "kernel" && !is_contained(make_first_range(kernels), function))
      kernels.emplace_back(function, 0);
    if (kind->getString().startswith("maxntid"))
      if (auto *value = mdconst::dyn_extract_or_null<ConstantInt>(node->getOperand(2))) {
        auto [bound, added] = bounds.try_emplace(function, 1);
        bound->second *= value->getZExtValue();
      }
  }
  for (auto &[function, bound] : kernels)
    bound = bounds.lookup(function);
  annotations->eraseFromParent();
  return kernels;
}

namespace {

// The attributes of a call or function with one parameter put in front.
AttributeList shifted(LLVMContext &context, AttributeList attributes, unsigned params) {
  SmallVector<AttributeSet, 8> param_attributes{AttributeSet()};
  for (unsigned i = 0; i < params; ++i)
    param_attributes.push_back(attributes.getParamAttrs(i));
  return AttributeList::get(context, attributes.getFnAttrs(), attributes.getRetAttrs(), param_attributes);
}

Function *with_thread_parameter(Function &old, const AbiTypes &types) {
  FunctionType *type = old.getFunctionType();
  SmallVector<Type *, 8> params{types.thread_ptr};
  params.append(type->param_begin(), type->param_end());
  auto *function = Function::Create(FunctionType::get(type->getReturnType(), params, type->isVarArg()),
                                    old.getLinkage(), old.getAddressSpace(), "", old.getParent());
  function->copyAttributesFrom(&old);
  function->setAttributes(shifted(old.getContext(), old.getAttributes(), type->getNumParams()));
  function->addParamAttr(0, Attribute::NoAlias);
  function->addParamAttr(0, Attribute::NoCapture);
  function->copyMetadata(&old, 0);
  function->takeName(&old);
  function->getBasicBlockList().splice(function->begin(), old.getBasicBlockList());
  for (unsigned i = 0; i < type->getNumParams(); ++i) {
    Argument *from = old.getArg(i), *to = function->getArg(i + 1);
    from->replaceAllUsesWith(to);
    to->takeName(from);
  }
  function->getArg(0)->setName("vorn.thread");
  return function;
}

} // namespace

DenseMap<Function *, Function *> add_thread_parameter(Module &module, const AbiTypes &types) {
  SmallVector<Function *, 32> defined;
  for (Function &function : module)
    if (!function.isDeclaration())
      defined.push_back(&function);
  DenseMap<Function *, Function *> rewritten;
  for (Function *old : defined)
    rewritten[old] = with_thread_parameter(*old, types);
  for (auto [old, function] : rewritten) {
    SmallVector<User *, 8> users(old->users());
    for (User *user : users) {
      auto *call = dyn_cast<CallInst>(user);
      if (!call || call->getCalledOperand() != old)
        continue; // its address, taken: below
      SmallVector<Value *, 8> args{call->getFunction()->getArg(0)};
      args.append(call->arg_begin(), call->arg_end());
      SmallVector<OperandBundleDef, 1> bundles;
      call->getOperandBundlesAsDefs(bundles);
      auto *replacement = CallInst::Create(function, args, bundles, "", call);
      replacement->setCallingConv(call->getCallingConv());
      replacement->setTailCallKind(call->getTailCallKind());
      replacement->setAttributes(shifted(call->getContext(), call->getAttributes(), call->arg_size()));
      replacement->setDebugLoc(call->getDebugLoc());
      replacement->takeName(call);
      call->replaceAllUsesWith(replacement);
      call->eraseFromParent();
    }
    // A pointer to the function (in a table, an argument) now points to its
    // new form; the calls through such pointers pass the thread below.
    if (!old->use_empty())
      old->replaceAllUsesWith(ConstantExpr::getBitCast(function, old->getType()));
    old->eraseFromParent();
  }
  for (auto [old, function] : rewritten) {
    SmallVector<CallInst *, 8> indirect;
    for (Instruction &instruction : instructions(*function))
      if (auto *call = dyn_cast<CallInst>(&instruction); call && is_indirect_call(*call))
        indirect.push_back(call);
    for (CallInst *call : indirect) {
      FunctionType *type = call->getFunctionType();
      SmallVector<Type *, 8> params{types.thread_ptr};
      params.append(type->param_begin(), type->param_end());
      auto *with_thread = FunctionType::get(type->getReturnType(), params, type->isVarArg());
      IRBuilder<> b(call);
      Value *callee = b.CreatePointerBitCastOrAddrSpaceCast(
          call->getCalledOperand(),
          with_thread->getPointerTo(call->getCalledOperand()->getType()->getPointerAddressSpace()));
      SmallVector<Value *, 8> args{function->getArg(0)};
      args.append(call->arg_begin(), call->arg_end());
      SmallVector<OperandBundleDef, 1> bundles;
      call->getOperandBundlesAsDefs(bundles);
      auto *replacement = CallInst::Create(with_thread, callee, args, bundles, "", call);
      replacement->setCallingConv(call->getCallingConv());
      replacement->setAttributes(shifted(call->getContext(), call->getAttributes(), call->arg_size()));
      replacement->setDebugLoc(call->getDebugLoc());
      replacement->takeName(call);
      call->replaceAllUsesWith(replacement);
      call->eraseFromParent();
    }
  }
  return rewritten;
}

bool is_indirect_call(const CallBase &call) { return !call.getCalledFunction() && !call.isInlineAsm(); }

SetVector<Function *> reachable_functions(Function *root) {
  SetVector<Function *> reached;
  reached.insert(root);
  bool calls_through_pointers = false;
  for (size_t i = 0; i < reached.size(); ++i) {
    for (Instruction &instruction : instructions(*reached[i]))
      if (auto *call = dyn_cast<CallBase>(&instruction)) {
        if (Function *callee = call->getCalledFunction(); callee && !callee->isDeclaration())
          reached.insert(callee);
        else if (!calls_through_pointers && is_indirect_call(*call)) {
          // A pointer may reach any function whose address is taken.
          calls_through_pointers = true;
          for (Function &function : *root->getParent())
            if (!function.isDeclaration() && function.hasAddressTaken())
              reached.insert(&function);
        }
      }
  }
  return reached;
}

} // namespace vorn::kernel
