// Registers the kernel metering passes with clang (-fpass-plugin) and opt
// (-load-pass-plugin):
//   vorn-kernel-metering, vorn-kernel-metering<seed=N>   the charges
//   vorn-kernel-warp-commit                              the PTX target's commit
// In clang both run last in the optimisation pipeline; the commit only where
// -vorn-kernel-commit=warp is given (the PTX build), since the software GPU
// brings its own. The build seed is -vorn-kernel-signature-seed=N; clang
// must then load the plug-in early too (-Xclang -load) so that -mllvm finds
// the options.
#include "kernel_metering_pass.h"
#include "pass_seed.h"
#include "warp_commit.h"

#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/ErrorHandling.h"

using namespace llvm;

namespace {

cl::opt<std::string> signature_seed("vorn-kernel-signature-seed",
                                    cl::desc("Build seed of the kernel block constants (decimal or 0x hex)"),
                                    cl::init("0x5a17c0de9e3779b9"));
cl::opt<std::string> commit_kind("vorn-kernel-commit",
                                 cl::desc("Define the kernels' commit for a target: 'warp' (PTX) or empty"),
                                 cl::init(""));

constexpr const char *kPassName = "vorn-kernel-metering";

bool parse_pipeline_name(StringRef name, ModulePassManager &passes) {
  if (name == "vorn-kernel-warp-commit") {
    passes.addPass(vorn::kernel_metering::WarpCommitPass());
    return true;
  }
  std::optional<uint64_t> seed = vorn::metering::seed_of_pipeline_element(name, kPassName, signature_seed);
  if (!seed)
    return false;
  passes.addPass(vorn::kernel_metering::KernelMeteringPass(*seed));
  return true;
}

} // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "VornKernelMetering", "1", [](PassBuilder &builder) {
            builder.registerOptimizerLastEPCallback([](ModulePassManager &passes, OptimizationLevel) {
              passes.addPass(vorn::kernel_metering::KernelMeteringPass(vorn::metering::parse_seed(kPassName, signature_seed)));
              if (commit_kind == "warp")
                passes.addPass(vorn::kernel_metering::WarpCommitPass());
              else if (!commit_kind.empty())
                report_fatal_error(Twine("vorn-kernel-metering: unknown commit '") + commit_kind + "'");
            });
            builder.registerPipelineParsingCallback(
                [](StringRef name, ModulePassManager &passes, ArrayRef<PassBuilder::PipelineElement>) {
                  return parse_pipeline_name(name, passes);
                });
          }};
}
