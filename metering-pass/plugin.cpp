// Registers the metering pass with clang (-fpass-plugin) and opt
// (-load-pass-plugin, -passes=vorn-metering or vorn-metering<seed=N>); the
// reference form with -vorn-metering-reference.
//
// The build seed reaches the pass through -mllvm -vorn-signature-seed=N; for
// clang the plug-in must then also be loaded early (-Xclang -load) so that the
// option exists when -mllvm is read.
#include "metering/metering_symbols.h"
#include "metering_pass.h"
#include "pass_seed.h"

#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/CommandLine.h"

using namespace llvm;

namespace {

cl::opt<std::string> signature_seed("vorn-signature-seed",
                                    cl::desc("Build seed of the metering block constants (decimal or 0x hex)"),
                                    cl::init(vorn::metering::symbols::kDefaultSignatureSeed));

cl::opt<bool> reference_form("vorn-metering-reference",
                             cl::desc("Instrument in the straightforward reference form (charge every block "
                                      "in thread-local storage, call __commit_tls at every exit)"),
                             cl::init(false));

cl::opt<uint64_t> uncommitted_bound("vorn-metering-bound",
                                    cl::desc("Most fuel a thread runs past its last commit (0: no bound)"),
                                    cl::init(vorn::metering::kDefaultUncommittedBound));

cl::opt<bool> policed("vorn-metering-policy",
                      cl::desc("Refuse inline assembly, references to the metering counters and accumulators, "
                               "and calls of dlopen, dlmopen and dlsym in metered code"),
                      cl::init(false));

vorn::metering::InstrumentationForm form() {
  return reference_form ? vorn::metering::InstrumentationForm::Reference
                        : vorn::metering::InstrumentationForm::Optimised;
}

// "vorn-metering" or "vorn-metering<seed=N>".
bool parse_pipeline_name(StringRef name, ModulePassManager &passes) {
  std::optional<uint64_t> seed = vorn::metering::seed_of_pipeline_element(name, "vorn-metering", signature_seed);
  if (!seed)
    return false;
  passes.addPass(vorn::metering::MeteringPass(*seed, form(), uncommitted_bound, policed));
  return true;
}

} // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "VornMetering", "1", [](PassBuilder &builder) {
            builder.registerOptimizerLastEPCallback([](ModulePassManager &passes, OptimizationLevel) {
              passes.addPass(vorn::metering::MeteringPass(vorn::metering::parse_seed("vorn-metering", signature_seed),
                                                          form(), uncommitted_bound, policed));
            });
            builder.registerPipelineParsingCallback(
                [](StringRef name, ModulePassManager &passes, ArrayRef<PassBuilder::PipelineElement>) {
                  return parse_pipeline_name(name, passes);
                });
          }};
}
