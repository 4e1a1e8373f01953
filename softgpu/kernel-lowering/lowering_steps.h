#pragma once
// The steps of the kernel lowering, in the order the pass runs them.
#include <optional>
#include <vector>

#include "abi_types.h"
#include "softgpu/kernel_abi.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SetVector.h"

namespace vorn::kernel {

// How a kernel's threads that wait for each other run (road_of below).
enum class Road { fibers, loops, regions };

struct Kernel {
  llvm::Function *function;
  bool waits_for_threads = false; // reaches a barrier or a warp operation
  uint64_t static_shared_bytes = 0;
  uint64_t max_threads_per_block = 0; // from __launch_bounds__, 0 without
  // The kernel as regions between its barriers (split_at_barriers), when its
  // threads can run as loops; the bytes each thread keeps across barriers.
  llvm::Function *regions = nullptr;
  Road road = Road::fibers;
  uint64_t frame_bytes = 0;
  uint64_t thread_bytes = 0; // the frame and the stack arrays of the regions
  unsigned barriers = 0;
};

// What a region function returns: the number of the barrier the thread
// stopped at (0 when it ended), the barrier's kind and the thread's vote.
constexpr uint32_t kRegionBarrierMask = VORN_REGION_WAIT_MASK;
constexpr unsigned kRegionKindShift = VORN_REGION_KIND_SHIFT, kRegionVoteShift = VORN_REGION_VOTE_SHIFT;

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
// The warp operation (VORN_WARP_*) a call to this declaration is.
std::optional<int> warp_operation_of(const llvm::Function &callee);
// A warp operation's operands as the runtime takes them (the value as 64
// bits), computed before `call`; and its result from the runtime's answer.
struct WarpCall {
  llvm::Value *mask, *value, *b, *c;
};
WarpCall warp_call_operands(llvm::IRBuilder<> &b, llvm::CallInst &call, int op);
llvm::Value *warp_call_result(llvm::IRBuilder<> &b, llvm::CallInst &call, int op, llvm::Value *result);

// How a kernel that waits for other threads can run without fibers: as loops
// between barriers when its only waits are block barriers in its own body;
// by regions, each thread from one wait to the next, when they are block
// barriers and warp operations there; neither with a wait in a callee,
// __activemask(), a grid barrier, a sleep that lets other threads run, or
// anything that returns twice.
Road road_of(llvm::Function &kernel);
// A copy of the kernel, i32 (thread*, params..., i8* frames, i64 lane,
// i64 lanes, i32 resume, i64 wait_value, VornWait* wait), that runs the
// thread from the start (resume 0) or from after wait `resume` (a barrier
// or a warp operation, whose answer is wait_value) to its next wait or its
// end, and returns the wait (VORN_REGION_*; a warp operation's operands in
// *wait). What a thread keeps across waits lives in `frames`, arrays over
// the block's `lanes` threads. Sets the kernel's regions, frame_bytes,
// thread_bytes and barriers (the waits); false when its threads cannot run so.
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
