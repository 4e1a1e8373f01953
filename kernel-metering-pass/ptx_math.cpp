#include "ptx_math.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringSwitch.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Intrinsics.h"
#include "llvm/IR/Module.h"

using namespace llvm;

namespace vorn::kernel_metering {
namespace {

Intrinsic::ID intrinsic_of(StringRef name) {
  if (name.size() > 1 && name.endswith("f") && name != "modf")
    name = name.drop_back(); // the float form: sqrtf, floorf, ...
  return StringSwitch<Intrinsic::ID>(name)
      .Case("sqrt", Intrinsic::sqrt)
      .Case("fabs", Intrinsic::fabs)
      .Case("floor", Intrinsic::floor)
      .Case("ceil", Intrinsic::ceil)
      .Case("trunc", Intrinsic::trunc)
      .Case("rint", Intrinsic::rint)
      .Case("nearbyint", Intrinsic::nearbyint)
      .Case("fmin", Intrinsic::minnum)
      .Case("fmax", Intrinsic::maxnum)
      .Case("fma", Intrinsic::fma)
      .Case("copysign", Intrinsic::copysign)
      .Default(Intrinsic::not_intrinsic);
}

} // namespace

PreservedAnalyses PtxMathPass::run(Module &module, ModuleAnalysisManager &) {
  bool changed = false;
  for (Function &function : make_early_inc_range(module)) {
    if (!function.isDeclaration() || function.isIntrinsic())
      continue;
    Intrinsic::ID id = intrinsic_of(function.getName());
    Type *type = function.getReturnType();
    if (id == Intrinsic::not_intrinsic || !(type->isFloatTy() || type->isDoubleTy()))
      continue;
    if (!all_of(function.getFunctionType()->params(), [&](Type *param) { return param == type; }))
      continue;
    Function *intrinsic = Intrinsic::getDeclaration(&module, id, {type});
    if (intrinsic->getFunctionType() != function.getFunctionType())
      continue;
    SmallVector<CallInst *, 8> calls;
    for (User *user : function.users())
      if (auto *call = dyn_cast<CallInst>(user); call && call->getCalledFunction() == &function)
        calls.push_back(call);
    for (CallInst *call : calls) {
      call->setCalledFunction(intrinsic);
      changed = true;
    }
  }
  return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

} // namespace vorn::kernel_metering
