#pragma once
// The steps of the kernel lowering, in the order the pass runs them.
#include <vector>

#include "abi_types.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SetVector.h"

namespace vorn::kernel {

struct Kernel {
  llvm::Function *function;
  bool waits_for_threads = false; // reaches a barrier or a warp operation
  uint64_t static_shared_bytes = 0;
  uint64_t max_threads_per_block = 0; // from __launch_bounds__, 0 without
};

// The kernels named by the module's nvvm.annotations (which are dropped),
// each with the product of its launch bounds (maxntid x, y, z; 0 without).
std::vector<std::pair<llvm::Function *, uint64_t>> take_kernel_annotations(llvm::Module &module);

// Rewrites every defined function to take the VornThread* first; returns old -> new.
llvm::DenseMap<llvm::Function *, llvm::Function *> add_thread_parameter(llvm::Module &module, const AbiTypes &types);

// A call through a function pointer.
bool is_indirect_call(const llvm::CallBase &call);

// Defined functions reachable from `root`, itself included: by direct calls,
// and all whose address is taken once it calls through a pointer.
llvm::SetVector<llvm::Function *> reachable_functions(llvm::Function *root);
// Whether a call to this declaration waits for other threads of the block.
bool waits_for_threads(const llvm::Function &callee);
// Whether it asks which lanes of the warp reach it together (__activemask(),
// coalesced_threads()): only the fibers' scheduler knows, so a kernel that
// reaches one runs on fibers.
bool needs_converged_lanes(const llvm::Function &callee);

// Places the __shared__ variables (variables of kernels that never run
// together may overlap), sets each kernel's static size, and replaces every
// use by an address in the running block's shared memory.
void lower_shared_memory(llvm::Module &module, std::vector<Kernel> &kernels, const AbiTypes &types);

// Replaces the device built-ins (index registers, barriers, warp operations,
// fences, traps, assert, printf) by their CPU forms. False after reporting one
// it does not know.
bool lower_device_calls(llvm::Module &module, const AbiTypes &types);

// Integer divisions and remainders that could fault on a CPU give the
// device's answers instead (a zero divisor, the most negative value over -1).
void guard_integer_division(llvm::Module &module);

// Makes everything internal but the table, and emits the runners and the table.
void emit_module_table(llvm::Module &module, const std::vector<Kernel> &kernels, const AbiTypes &types);

} // namespace vorn::kernel
