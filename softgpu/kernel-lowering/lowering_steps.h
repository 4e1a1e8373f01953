#pragma once
// The steps of the kernel lowering, in the order the pass runs them.
#include <optional>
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
  // The kernel as regions between its barriers (split_at_barriers), when its
  // threads can run as loops; the bytes each thread keeps across barriers.
  llvm::Function *regions = nullptr;
  uint64_t frame_bytes = 0;
  uint64_t thread_bytes = 0; // the frame and the stack arrays of the regions
  unsigned barriers = 0;
};

// What a region function returns: the number of the barrier the thread
// stopped at (0 when it ended), the barrier's kind and the thread's vote.
constexpr uint32_t kRegionBarrierMask = (1u << 28) - 1;
constexpr unsigned kRegionKindShift = 28, kRegionVoteShift = 30;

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
// Whether this declaration is a block barrier (__syncthreads and its reductions).
bool is_block_barrier(const llvm::Function &callee);
// Whether a call to this declaration waits for other threads of the block.
bool waits_for_threads(const llvm::Function &callee);
// Whether it asks which lanes of the warp reach it together (__activemask(),
// coalesced_threads()): only the fibers' scheduler knows, so a kernel that
// reaches one runs on fibers.
bool needs_converged_lanes(const llvm::Function &callee);
// The kind of block barrier (VORN_BARRIER_*) a call to this declaration is.
std::optional<int> block_barrier_kind(const llvm::Function &callee);

// Whether the threads of this kernel can run as loops between its barriers:
// its only waits are block barriers in its own body (none in a callee, no
// warp operation, no grid barrier, no sleep that lets other threads run),
// and nothing returns twice.
bool can_run_as_loops(llvm::Function &kernel);
// A copy of the kernel, i32 (thread*, params..., i8* frames, i64 lane,
// i64 lanes, i32 resume, i32 barrier_value), that runs the thread from the
// start (resume 0) or from after barrier `resume` to its next barrier or its
// end. What a thread keeps across barriers lives in `frames`, arrays over the
// block's `lanes` threads. Sets the kernel's regions, frame_bytes,
// thread_bytes and barriers; false when its threads cannot run so.
bool split_at_barriers(Kernel &kernel);

// Ranks each point that asks for the lanes that run together
// (__activemask()) in the order a converged warp reaches them (a loop's
// blocks before those after it), and adds one such point at the end of every
// round of a loop that asks, where the lanes that took a branch of the round
// and those that skipped it meet before any goes on to the next round. The
// calls become __vorn_converge(rank).
void rank_convergence_points(llvm::Module &module);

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
