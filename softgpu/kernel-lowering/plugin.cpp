// Registers the kernel lowering with opt (-load-pass-plugin, -passes=vorn-kernel-lowering),
// and the checked form that goes before it (vorn-kernel-check).
#include "access_check.h"
#include "kernel_lowering.h"

#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"

using namespace llvm;

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "VornKernelLowering", "1", [](PassBuilder &builder) {
            builder.registerPipelineParsingCallback(
                [](StringRef name, ModulePassManager &passes, ArrayRef<PassBuilder::PipelineElement>) {
                  if (name == "vorn-kernel-check") {
                    passes.addPass(vorn::kernel::AccessCheckPass());
                    return true;
                  }
                  if (name != "vorn-kernel-lowering")
                    return false;
                  passes.addPass(vorn::kernel::KernelLoweringPass());
                  return true;
                });
          }};
}
