// The metering pass: instruments every function of a metered unit so that it
// charges fuel and mixes the runtime signature per basic block, commits before
// every normal return, and accounts every allocator call.
//
// How it stays cheap: each function looks the two accumulators' addresses up
// once (one dynamic thread-local access, in the entry block) and keeps its
// pending charges in registers; charges whose amount is known at build time
// along a path are folded into one constant; the accumulators are brought up
// to date only before calls and at the exits; the commit at each exit is the
// runtime's commit inlined (no call, no second thread-local lookup), with the
// process-ending overdraw as its only call.
//
// Where it runs: last in the optimisation pipeline (after inlining, so a
// block's cost reflects the code that runs). LLVM runs the optimizer-last
// callbacks in the -O0 pipeline as well, so the debug build is metered by the
// same hook.
#pragma once

#include <cstdint>

#include "llvm/IR/PassManager.h"

namespace vorn::metering {

// Optimised: the form every metered build uses. Reference: the
// straightforward form (reference_instrumentation.h) that leaves the same
// fuel and signature at every call and return, kept to check the optimised
// form against.
enum class InstrumentationForm { Optimised, Reference };

// The most fuel a thread runs past its last commit, give or take the fuel of
// one path between two checks: every cycle of metered code, and every loop
// charged at its entry, commits when the uncommitted fuel passes half of it
// (the pending charge and the accumulator, each below half). 0: no bound.
inline constexpr uint64_t kDefaultUncommittedBound = uint64_t{1} << 16;

class MeteringPass : public llvm::PassInfoMixin<MeteringPass> {
public:
  // `policed`: the unit is first checked against the plug-ins' policy
  // (metering_policy.h) and not instrumented when it breaks it.
  explicit MeteringPass(uint64_t seed, InstrumentationForm form = InstrumentationForm::Optimised,
                        uint64_t bound = kDefaultUncommittedBound, bool policed = false)
      : seed_(seed), form_(form), bound_(bound), policed_(policed) {}

  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);

  // Metering is part of the program's observable behaviour: never skipped,
  // not even for optnone functions.
  static bool isRequired() { return true; }

private:
  uint64_t seed_;
  InstrumentationForm form_;
  uint64_t bound_;
  bool policed_;
};

} // namespace vorn::metering
