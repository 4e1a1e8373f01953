#include "ptx_math.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/ADT/StringSwitch.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Intrinsics.h"
#include "llvm/IR/Module.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/Linker/Linker.h"
#include "llvm/Support/ErrorHandling.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/IPO/Internalize.h"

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

SmallVector<CallInst *, 8> direct_calls(Function &function) {
  SmallVector<CallInst *, 8> calls;
  for (User *user : function.users())
    if (auto *call = dyn_cast<CallInst>(user); call && call->getCalledFunction() == &function)
      calls.push_back(call);
  return calls;
}

bool to_intrinsics(Module &module) {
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
    for (CallInst *call : direct_calls(function)) {
      call->setCalledFunction(intrinsic);
      changed = true;
    }
  }
  return changed;
}

// The software GPU's own built-ins (softgpu/kcc/device_builtins.h) as the
// PTX instructions they stand for.
bool builtins_to_instructions(Module &module) {
  struct Builtin {
    const char *name;
    const char *assembly;
    const char *constraints;
  };
  static constexpr Builtin kBuiltins[] = {
      {"__vorn_activemask", "activemask.b32 $0;", "=r"},
      {"__vorn_nanosleep", "nanosleep.u32 $0;", "r"},
      // The generic address of shared address 0: the block's window.
      {"__vorn_shared_window", "mov.u64 $0, 0;\n\tcvta.shared.u64 $0, $0;", "=l"},
      {"__vorn_is_global", "{\n\t.reg .pred p;\n\tisspacep.global p, $1;\n\tselp.u32 $0, 1, 0, p;\n\t}", "=r,l"},
      {"__vorn_is_constant", "{\n\t.reg .pred p;\n\tisspacep.const p, $1;\n\tselp.u32 $0, 1, 0, p;\n\t}", "=r,l"},
      {"__vorn_is_local", "{\n\t.reg .pred p;\n\tisspacep.local p, $1;\n\tselp.u32 $0, 1, 0, p;\n\t}", "=r,l"},
  };
  bool changed = false;
  for (const Builtin &builtin : kBuiltins) {
    Function *function = module.getFunction(builtin.name);
    if (!function || !function->isDeclaration())
      continue;
    auto *assembly = InlineAsm::get(function->getFunctionType(), builtin.assembly, builtin.constraints, true);
    for (CallInst *call : direct_calls(*function)) {
      SmallVector<Value *, 1> args(call->args());
      auto *replacement = CallInst::Create(function->getFunctionType(), assembly, args, "", call);
      replacement->takeName(call);
      call->replaceAllUsesWith(replacement);
      call->eraseFromParent();
      changed = true;
    }
  }
  return changed;
}

// The functions the module calls but does not define: intrinsics aside, and
// those that the PTX back end (libdevice's __nvvm_reflect) or the driver's
// linker (printf's vprintf, assert's __assertfail, the device heap's malloc
// and free) resolve.
SmallVector<Function *, 8> external_calls(Module &module) {
  static const StringSet<> kResolvedLater = {"__nvvm_reflect", "vprintf", "__assertfail", "malloc", "free"};
  SmallVector<Function *, 8> external;
  for (Function &function : module)
    if (function.isDeclaration() && !function.isIntrinsic() && !function.use_empty() &&
        !kResolvedLater.contains(function.getName()))
      external.push_back(&function);
  return external;
}

// Calls of <name> become calls of libdevice's __nv_<name>, whose definitions
// are then linked in and made internal to the module.
bool link_libdevice(Module &module, const std::string &path) {
  SmallVector<Function *, 8> external = external_calls(module);
  if (external.empty())
    return false;
  SMDiagnostic diagnostic;
  std::unique_ptr<Module> library = parseIRFile(path, diagnostic, module.getContext());
  if (!library)
    report_fatal_error(Twine("vorn-kernel-ptx-math: cannot read the libdevice '") + path +
                       "': " + diagnostic.getMessage());
  bool changed = false;
  for (Function *function : external) {
    const std::string name = ("__nv_" + function->getName()).str();
    const Function *definition = library->getFunction(name);
    if (!definition || definition->isDeclaration() || definition->getFunctionType() != function->getFunctionType())
      continue;
    FunctionCallee replacement = module.getOrInsertFunction(name, function->getFunctionType());
    for (CallInst *call : direct_calls(*function))
      call->setCalledFunction(replacement);
    changed = true;
  }
  if (!changed)
    return false;
  library->setTargetTriple(module.getTargetTriple());
  library->setDataLayout(module.getDataLayout());
  if (Linker::linkModules(module, std::move(library), Linker::Flags::LinkOnlyNeeded,
                          [](Module &linked, const StringSet<> &added) {
                            internalizeModule(linked, [&added](const GlobalValue &value) {
                              return !value.hasName() || !added.count(value.getName());
                            });
                          }))
    report_fatal_error(Twine("vorn-kernel-ptx-math: cannot link the libdevice '") + path + "'");
  return true;
}

} // namespace

PreservedAnalyses PtxMathPass::run(Module &module, ModuleAnalysisManager &) {
  bool changed = to_intrinsics(module);
  changed |= builtins_to_instructions(module);
  if (!libdevice_.empty())
    changed |= link_libdevice(module, libdevice_);
  for (Function *function : external_calls(module))
    errs() << "vorn-kernel-ptx-math: warning: " << function->getName()
           << " stays an external call in the PTX, which ptxas cannot resolve"
           << (libdevice_.empty() ? " (no libdevice given)" : "") << "\n";
  return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

} // namespace vorn::kernel_metering
