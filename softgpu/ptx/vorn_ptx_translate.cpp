// vorn-ptx-translate: PTX text to device IR (LLVM bitcode for nvptx64), the
// first step vorn-kcc takes for a .ptx source:
//
//   vorn-ptx-translate IN.ptx -o OUT.bc
//
// A failure prints one line, "IN.ptx:LINE: what", and exits with status 1.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/Utils/Mem2Reg.h"
#include "ptx_syntax.h"
#include "ptx_translate.h"

namespace {

constexpr const char* kUsage = "usage: vorn-ptx-translate FILE.ptx -o FILE.bc\n";

// The registers' stack slots as values, so the lowering sees ordinary IR.
void promote_registers(llvm::Module& module) {
  // The managers refer to one another, so they are declared from loops out to modules and
  // destroyed in reverse.
  llvm::PassBuilder builder;
  llvm::LoopAnalysisManager loops;
  llvm::FunctionAnalysisManager functions;
  llvm::CGSCCAnalysisManager sccs;
  llvm::ModuleAnalysisManager modules;
  builder.registerModuleAnalyses(modules);
  builder.registerCGSCCAnalyses(sccs);
  builder.registerFunctionAnalyses(functions);
  builder.registerLoopAnalyses(loops);
  // Lets a pass at one level reach the analyses of another. The module pipeline here runs a
  // function pass, so it depends on this link.
  builder.crossRegisterProxies(loops, functions, sccs, modules);
  llvm::FunctionPassManager promote;
  promote.addPass(llvm::PromotePass());
  llvm::ModulePassManager pipeline;
  pipeline.addPass(llvm::createModuleToFunctionPassAdaptor(std::move(promote)));
  pipeline.run(module, modules);
}

}  // namespace

// Exits with 2 for a bad command line and 1 when reading, parsing, translating or opening the
// output fails.
int main(int argc, char** argv) {
  std::string input, output;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A trailing -o has no value to take and ends up as an unknown argument, as does a second
    // input file.
    if (arg == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && input.empty()) {
      input = arg;
    } else {
      std::fprintf(stderr, "vorn-ptx-translate: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (input.empty() || output.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::ifstream file(input, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "vorn-ptx-translate: cannot read %s\n", input.c_str());
    return 1;
  }
  std::stringstream text;
  text << file.rdbuf();
  auto parsed = vorn::ptx::parse(text.str());
  if (!parsed) {
    std::fprintf(stderr, "%s:%d: %s\n", input.c_str(), parsed.error().line, parsed.error().message.c_str());
    return 1;
  }
  // Declared before the module so that it is destroyed after it, as LLVM requires.
  llvm::LLVMContext context;
  auto module = vorn::ptx::translate(*parsed, context);
  if (!module) {
    std::fprintf(stderr, "%s:%d: %s\n", input.c_str(), module.error().line, module.error().message.c_str());
    return 1;
  }
  // Runs on a module that translate() has already verified.
  promote_registers(**module);
  std::error_code error;
  // Opened only after translation has succeeded, so a PTX error leaves an existing output file as
  // it was. OF_None keeps the bitcode binary, without newline conversion.
  llvm::raw_fd_ostream out(output, error, llvm::sys::fs::OF_None);
  if (error) {
    std::fprintf(stderr, "vorn-ptx-translate: cannot write %s: %s\n", output.c_str(), error.message().c_str());
    return 1;
  }
  llvm::WriteBitcodeToFile(**module, out);
  return 0;
}
