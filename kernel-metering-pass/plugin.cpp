// Registers the kernel metering passes with clang (-fpass-plugin) and opt
// (-load-pass-plugin):
//   vorn-kernel-metering, vorn-kernel-metering<seed=N>     the charges
//   vorn-kernel-commit<warp>, vorn-kernel-commit<atomic>   a target's commit
//   vorn-kernel-ptx-math, vorn-kernel-ptx-math<libdevice=FILE>
//                                                          math calls resolved for the PTX
// In clang both run last in the optimisation pipeline, the commit only when
// -vorn-kernel-commit=KIND names one (the PTX build: warp). The build seed is
// -vorn-kernel-signature-seed=N; clang must then load the plug-in early too
// (-Xclang -load) so that -mllvm finds the options.
#include "kernel_commit.h"
#include "kernel_metering_pass.h"
#include "metering/metering_symbols.h"
#include "pass_seed.h"
#include "ptx_math.h"

#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/ErrorHandling.h"

using namespace llvm;
using vorn::kernel_metering::CommitKind;

namespace {

constexpr const char *kPassName = "vorn-kernel-metering";

cl::opt<std::string> signature_seed("vorn-kernel-signature-seed",
                                    cl::desc("Build seed of the kernel block constants (decimal or 0x hex)"),
                                    cl::init(vorn::metering::symbols::kDefaultSignatureSeed));
cl::opt<std::string> commit_kind("vorn-kernel-commit",
                                 cl::desc("Define the kernels' commit for a target: warp (PTX), atomic, or none"),
                                 cl::init(""));

bool parse_pipeline_name(StringRef name, ModulePassManager &passes) {
  if (name == "vorn-kernel-ptx-math") {
    passes.addPass(vorn::kernel_metering::PtxMathPass());
    return true;
  }
  if (name.consume_front("vorn-kernel-ptx-math<libdevice=") && name.consume_back(">")) {
    passes.addPass(vorn::kernel_metering::PtxMathPass(name.str()));
    return true;
  }
  if (name.consume_front("vorn-kernel-commit<") && name.consume_back(">")) {
    CommitKind kind;
    if (!vorn::kernel_metering::parse_commit_kind(name, kind))
      return false;
    passes.addPass(vorn::kernel_metering::KernelCommitPass(kind));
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
              passes.addPass(
                  vorn::kernel_metering::KernelMeteringPass(vorn::metering::parse_seed(kPassName, signature_seed)));
              if (commit_kind.empty())
                return;
              CommitKind kind;
              if (!vorn::kernel_metering::parse_commit_kind(commit_kind, kind))
                report_fatal_error(Twine("vorn-kernel-metering: unknown commit '") + commit_kind + "'");
              passes.addPass(vorn::kernel_metering::KernelCommitPass(kind));
            });
            builder.registerPipelineParsingCallback(
                [](StringRef name, ModulePassManager &passes, ArrayRef<PassBuilder::PipelineElement>) {
                  return parse_pipeline_name(name, passes);
                });
          }};
}
