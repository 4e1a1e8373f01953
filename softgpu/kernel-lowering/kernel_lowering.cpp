#include "kernel_lowering.h"

#include "lowering_steps.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/Support/ErrorHandling.h"

using namespace llvm;

namespace vorn::kernel {

namespace {

constexpr const char *kCpuTriple = "x86_64-pc-linux-gnu";
constexpr const char *kCpuDataLayout = "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128";

void retarget(Module &module) {
  module.setTargetTriple(kCpuTriple);
  module.setDataLayout(kCpuDataLayout);
  for (Function &function : module) {
    function.removeFnAttr("target-cpu");
    function.removeFnAttr("target-features");
    // A frame larger than a page touches each page in turn, so that an
    // overflow reaches the stack's guard page rather than memory beyond it.
    if (!function.isDeclaration())
      function.addFnAttr("probe-stack", "inline-asm");
  }
}

} // namespace

PreservedAnalyses KernelLoweringPass::run(Module &module, ModuleAnalysisManager &) {
  if (!StringRef(module.getTargetTriple()).startswith("nvptx"))
    report_fatal_error(Twine("vorn-kernel-lowering: the input is not device IR for nvptx64 (triple '") +
                       module.getTargetTriple() + "')");
  // The GPU's grid barrier (cooperative_groups.h) gives way to the runtime's.
  if (Function *grid_sync = module.getFunction("__vorn_grid_sync"); grid_sync && !grid_sync->isDeclaration()) {
    grid_sync->deleteBody();
    grid_sync->setLinkage(GlobalValue::ExternalLinkage);
    grid_sync->setComdat(nullptr);
  }
  const auto annotated = take_kernel_annotations(module);
  retarget(module);
  // The device variables stay through the module table; these lists would
  // otherwise hold __shared__ variables that no longer exist.
  for (const char *name : {"llvm.used", "llvm.compiler.used"})
    if (GlobalVariable *list = module.getGlobalVariable(name))
      list->eraseFromParent();
  const AbiTypes types(module);
  const auto rewritten = add_thread_parameter(module, types);

  std::vector<Kernel> kernels;
  for (const auto &[old, max_threads] : annotated) {
    Kernel kernel{rewritten.lookup(old)};
    kernel.max_threads_per_block = max_threads;
    if (!kernel.function)
      continue;
    for (Function *reached : reachable_functions(kernel.function))
      for (Instruction &instruction : instructions(*reached))
        if (auto *call = dyn_cast<CallBase>(&instruction))
          if (Function *callee = call->getCalledFunction(); callee && waits_for_threads(*callee))
            kernel.waits_for_threads = true;
    if (kernel.waits_for_threads && (kernel.road = road_of(*kernel.function)) != Road::fibers &&
        !split_at_barriers(kernel))
      kernel.road = Road::fibers;
    kernels.push_back(kernel);
  }

  guard_integer_division(module);
  rank_convergence_points(module);
  lower_shared_memory(module, kernels, types);
  if (!lower_device_calls(module, types))
    report_fatal_error("vorn-kernel-lowering: the device code uses a built-in the software GPU does not provide");
  emit_module_table(module, kernels, types);
  if (verifyModule(module, &errs()))
    report_fatal_error("vorn-kernel-lowering: the lowered module is not valid IR");
  return PreservedAnalyses::none();
}

} // namespace vorn::kernel
