/*
 * Scans an LLVM module without changing it and reports constructs that would let metered code
 * escape or alter its accounting: inline assembly, and references to the metering state or the
 * dynamic loader. One checker object goes over the module-level assembly, then the global
 * initialisers, then the instructions, and a single failure flag carries the outcome to the end.
 * References are found by symbol name inside constants, so taking an address counts as much as
 * calling or loading. Errors go to the module's LLVMContext; the boolean result tells the caller
 * whether anything was refused.
 */
#include "metering_policy.h"

#include "metering/metering_symbols.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/DiagnosticInfo.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/raw_ostream.h"

using namespace llvm;

namespace vorn::metering {
namespace {

// The exported counters (the GPU layer's too) and the accumulators, under
// every name metered code could reach them by.
const StringSet<> &metering_state_names() {
  // Built once, on the first call, and matched by exact name.
  static const StringSet<> names = {"__fuel_remaining",
                                    "__runtime_signature",
                                    "__curr_memory_usage",
                                    "__total_memory_usage",
                                    "__max_memory_usage",
                                    "__korvex_fuel_used",
                                    "__korvex_runtime_signature",
                                    "__korvex_host_memory_used",
                                    "__korvex_device_memory_used",
                                    symbols::kFuelRemainingHere,
                                    symbols::kRuntimeSignatureHere,
                                    symbols::kFuelAccumulator,
                                    symbols::kSignatureAccumulator};
  return names;
}

bool is_loader_entry(StringRef name) { return name == "dlopen" || name == "dlmopen" || name == "dlsym"; }

// The global a constant refers to that the policy refuses, if any.
const GlobalValue *refused_reference(const Constant *constant) {
  // A global ends the walk: its own initialiser is not entered here, because the module scan
  // checks each initialiser separately. Stopping here also keeps the recursion finite, since
  // constants can form a cycle only through globals.
  if (const auto *global = dyn_cast<GlobalValue>(constant)) {
    StringRef name = global->getName();
    return metering_state_names().contains(name) || is_loader_entry(name) ? global : nullptr;
  }
  // Depth first, first hit wins: for a table holding { @f, @dlsym }, @f yields null and @dlsym is
  // returned. One refused name is enough to fail, so later ones in the same constant go unnamed.
  for (const Use &operand : constant->operands())
    if (const auto *inner = dyn_cast<Constant>(operand.get()))
      if (const GlobalValue *found = refused_reference(inner))
        return found;
  return nullptr;
}

// Gives "in f(int) at a.cpp:12" with debug information, and only "in f(int)" without it.
std::string where(const Instruction &instruction) {
  std::string text;
  raw_string_ostream out(text);
  out << "in " << demangle(instruction.getFunction()->getName().str());
  if (const DebugLoc &location = instruction.getDebugLoc())
    out << " at " << location->getFilename() << ":" << location.getLine();
  return out.str();
}

class PolicyCheck {
public:
  explicit PolicyCheck(const Module &module) : context_(module.getContext()) {}

  void check(const Instruction &instruction) {
    // Tested before the operands because an InlineAsm callee is not a Constant, so the scan below
    // would pass over it.
    if (const auto *call = dyn_cast<CallBase>(&instruction); call && call->isInlineAsm()) {
      refuse_inline_asm(*call);
      return;
    }
    // A call's callee is one of its operands, so this covers a direct call as well as an address
    // that is stored or passed on.
    for (const Use &operand : instruction.operands())
      if (const auto *constant = dyn_cast<Constant>(operand.get()))
        if (const GlobalValue *global = refused_reference(constant))
          refuse(instruction, global);
  }

  void refuse_module_asm(const Module &module) {
    context_.emitError("metering policy: module-level inline assembly in " + module.getModuleIdentifier() +
                       " is refused in metered code");
    failed_ = true;
  }

  void check(const GlobalVariable &variable) {
    // A declaration has no initialiser to fetch. The "llvm." globals are lists for the compiler
    // itself, such as llvm.used, which may name a symbol merely to keep it.
    if (!variable.hasInitializer() || variable.getName().startswith("llvm."))
      return;
    if (const GlobalValue *global = refused_reference(variable.getInitializer())) {
      context_.emitError("metering policy: a reference to " + global->getName() + " in the initialiser of " +
                         variable.getName() + " is refused in metered code");
      failed_ = true;
    }
  }

  bool failed() const { return failed_; }

private:
  // Inline assembly carries the source location clang gave it, so the error
  // points at the statement even without debug information.
  void refuse_inline_asm(const CallBase &call) {
    std::string message = "metering policy: inline assembly " + where(call) +
                          " is refused in metered code (its cost is its text, once, whatever it runs)";
    // Stays 0, meaning no known source position, when the call has no usable srcloc metadata.
    uint64_t cookie = 0;
    if (const MDNode *location = call.getMetadata("srcloc"))
      if (location->getNumOperands() > 0)
        if (const auto *value = mdconst::dyn_extract<ConstantInt>(location->getOperand(0)))
          cookie = value->getZExtValue();
    context_.diagnose(DiagnosticInfoInlineAsm(cookie, message, DS_Error));
    failed_ = true;
  }

  void refuse(const Instruction &instruction, const GlobalValue *global) {
    // Three uses of dlsym in one function give one error; a use in a second function gives
    // another. Returning early loses nothing, as the first report already set failed_.
    if (!reported_.insert({instruction.getFunction(), global}).second)
      return; // once per function and name
    const bool loader = is_loader_entry(global->getName());
    std::string message =
        "metering policy: " +
        std::string(loader ? "a call of the dynamic loader's " : "a reference to the metering state ") +
        global->getName().str() + " " + where(instruction) + " is refused in metered code" +
        (loader ? " (code it loads is not metered)" : " (metered code may not write its figures)");
    context_.diagnose(DiagnosticInfoUnsupported(*instruction.getFunction(), message, instruction.getDebugLoc()));
    failed_ = true;
  }

  LLVMContext &context_;
  DenseSet<std::pair<const Function *, const GlobalValue *>> reported_;
  // Only ever goes from false to true, so the order of the checks cannot change the verdict.
  bool failed_ = false;
};

} // namespace

bool check_metering_policy(const Module &module) {
  PolicyCheck policy(module);
  if (!module.getModuleInlineAsm().empty())
    policy.refuse_module_asm(module);
  for (const GlobalVariable &variable : module.globals())
    policy.check(variable);
  // Declarations have no blocks, so they pass through untouched.
  for (const Function &function : module)
    for (const BasicBlock &block : function)
      for (const Instruction &instruction : block)
        policy.check(instruction);
  return !policy.failed();
}

} // namespace vorn::metering
