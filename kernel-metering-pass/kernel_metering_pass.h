// Meters the kernels of a device module, on the target-independent IR that
// both the software GPU's CPU lowering and the PTX back end start from.
//
// Every block charges, each time it is entered, the host-side cost rule's
// fuel and XORs its block constant (metering-pass/block_cost.h,
// block_constant.h) into two per-thread accumulators kept in registers. A
// loop of one block that calls nothing and whose trip count n the compiler
// can compute is charged once instead, n times the cost and the constant
// when n is odd, before it runs (else it is charged per turn): nothing reads
// the accumulators inside it, so the totals are the same.
// A device function called only directly receives the address of its
// caller's pair of words and adds its own charges there when it returns; one
// whose address is taken adds them to the module's totals atomically. Each
// kernel has one exit, where the thread hands its fuel and signature to the
// commit (device_totals.h), once. On the back edges of loops charged per turn
// a thread holding 2^16 fuel or more commits it to the totals directly; a
// thread whose commit passes the module's budget stops: a kernel's through
// its exit, a device function's by marking its caller's words stopped and
// returning, its callers returning in turn. Modules for other targets, and
// modules already metered, are left as they are.
#pragma once

#include <cstdint>

#include "llvm/IR/PassManager.h"

namespace vorn::kernel_metering {

class KernelMeteringPass : public llvm::PassInfoMixin<KernelMeteringPass> {
public:
  explicit KernelMeteringPass(uint64_t seed) : seed_(seed) {}
  llvm::PreservedAnalyses run(llvm::Module &module, llvm::ModuleAnalysisManager &analyses);
  static bool isRequired() { return true; }

private:
  uint64_t seed_;
};

} // namespace vorn::kernel_metering
