#pragma once
// The binary interface between a CPU kernel module (built by vorn-kcc) and the
// software GPU that loads it. Plain C layouts: the module and the driver are
// separate shared objects and may be built at different times.
//
// A lowered kernel takes a VornThread* before its own parameters. Its reads of
// the index registers become loads from that thread and its block; its block
// barriers, warp operations, traps, asserts and printf become calls through
// the block's VornRuntime table, which the driver fills in.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bumped whenever a layout below changes; the driver refuses other versions.
#define VORN_KERNEL_ABI_VERSION 8u

typedef struct VornDim3 {
  unsigned int x, y, z;
} VornDim3;

struct VornThread;

// Warp operations (VornRuntime::warp). The value is 64 bits wide for match_any.
enum {
  VORN_WARP_SHFL_IDX = 0,
  VORN_WARP_SHFL_UP = 1,
  VORN_WARP_SHFL_DOWN = 2,
  VORN_WARP_SHFL_BFLY = 3,
  VORN_WARP_VOTE_ALL = 4,
  VORN_WARP_VOTE_ANY = 5,
  VORN_WARP_VOTE_UNI = 6,
  VORN_WARP_BALLOT = 7,
  VORN_WARP_SYNC = 8,
  VORN_WARP_MATCH_ANY = 9,
  VORN_WARP_MATCH_ALL = 10,  // the mask when all values agree, else 0
  VORN_WARP_REDUCE_ADD = 11,
  VORN_WARP_REDUCE_MIN = 12,  // signed
  VORN_WARP_REDUCE_MAX = 13,  // signed
  VORN_WARP_REDUCE_UMIN = 14,
  VORN_WARP_REDUCE_UMAX = 15,
  VORN_WARP_REDUCE_AND = 16,
  VORN_WARP_REDUCE_OR = 17,
  VORN_WARP_REDUCE_XOR = 18,
  VORN_WARP_ACTIVEMASK = 19,  // b: the point's rank, lowest first among the lanes waiting
};

// Block barriers with a reduction (VornRuntime::barrier).
enum {
  VORN_BARRIER_PLAIN = 0,
  VORN_BARRIER_COUNT = 1,  // __syncthreads_count
  VORN_BARRIER_AND = 2,
  VORN_BARRIER_OR = 3,
};

// A source position of a checked module (vorn-kcc --check), for the checker's reports.
typedef struct VornCheckSite {
  const char* function;
  const char* file;
  unsigned int line;
  unsigned int column;
} VornCheckSite;

// What a checked access is (VornRuntime::check_access, check_object).
enum {
  VORN_CHECK_WRITE = 1,
  VORN_CHECK_ATOMIC = 2,
  VORN_CHECK_LOCAL = 4,     // check_object: a local variable of the thread
  VORN_CHECK_VARIABLE = 8,  // check_object: a variable of the module
};

// Synchronisations a checked module tells the checker of (VornRuntime::check_sync).
enum {
  VORN_CHECK_SYNC_BLOCK = 0,  // a block barrier, after it let the thread go
  VORN_CHECK_SYNC_WARP = 1,   // __syncwarp, after it
  VORN_CHECK_SYNC_EXIT = 2,   // the kernel returns
};

// The memory an address of a running thread lies in (VornRuntime::address_space).
enum {
  VORN_SPACE_NONE = 0,
  VORN_SPACE_GLOBAL = 1,    // a live allocation or a module's variable
  VORN_SPACE_CONSTANT = 2,  // a module's __constant__ variable
  VORN_SPACE_LOCAL = 3,     // the thread's own stack or frame
};

// What the driver provides to running kernels. The functions that end the
// thread (trap, assert_fail) do not return: the block's launch fails.
typedef struct VornRuntime {
  int (*barrier)(struct VornThread* thread, int kind, int predicate);
  uint64_t (*warp)(struct VornThread* thread, int op, unsigned int mask, uint64_t value, unsigned int b,
                   unsigned int c);
  void (*trap)(struct VornThread* thread);
  void (*assert_fail)(struct VornThread* thread, const char* message, const char* file, unsigned int line,
                      const char* function);
  // The device printf: `arguments` is the packed argument buffer of vprintf.
  int (*vprintf)(struct VornThread* thread, const char* format, const char* arguments);
  void (*nanosleep)(struct VornThread* thread, unsigned int nanoseconds);
  // this_grid().sync(): every thread of the grid waits for all (a cooperative launch only).
  void (*grid_sync)(struct VornThread* thread);
  // Checked modules only. Every access whose object the compiler does not
  // know: ends the launch when it lies outside the memory the thread may use.
  void (*check_access)(struct VornThread* thread, const void* address, uint64_t bytes, unsigned int flags,
                       const VornCheckSite* site);
  // An access `offset` bytes into a local or module variable of `object_bytes`
  // that the compiler found out of bounds: ends the launch.
  void (*check_object)(struct VornThread* thread, const void* address, int64_t offset, uint64_t bytes,
                       unsigned int flags, const VornCheckSite* site, uint64_t object_bytes);
  void (*check_sync)(struct VornThread* thread, unsigned int kind, const VornCheckSite* site);
  // The device heap (malloc and free, new and delete in a kernel), so that its blocks count as live.
  void* (*check_malloc)(struct VornThread* thread, uint64_t bytes, uint64_t alignment);
  void (*check_free)(struct VornThread* thread, void* pointer, const VornCheckSite* site);
  // __isGlobal, __isConstant, __isLocal: a VORN_SPACE_*.
  unsigned int (*address_space)(struct VornThread* thread, const void* address);
} VornRuntime;

// The block being run; shared by its threads, filled in by the driver (the
// index by whichever runner steps through the blocks).
typedef struct VornBlock {
  VornDim3 index;
  VornDim3 block_dim;
  VornDim3 grid_dim;
  char* shared;          // the kernel's static shared memory
  char* dynamic_shared;  // extern __shared__: after the static part, 16-byte aligned
  const VornRuntime* runtime;
  void* scheduler;  // the driver's own
} VornBlock;

// One GPU thread being run.
typedef struct VornThread {
  unsigned int x, y, z;
  unsigned int linear;  // x + block_dim.x * (y + block_dim.y * z)
  VornBlock* block;
  // The device fuel and signature metered kernels charged (0 at the start):
  // the module's runners add them to its totals, once per block or thread.
  uint64_t fuel;
  uint64_t signature;
} VornThread;

// Runs blocks [first_block, end_block) of the grid (linear block numbers, x
// fastest), the threads of each block one after another. Only for kernels
// that never wait for other threads (no barrier, no warp operation).
typedef void (*VornBlockRunner)(void* const* params, VornBlock* block, uint64_t first_block, uint64_t end_block);
// Runs one thread of the block `thread->block` from start to end.
typedef void (*VornThreadRunner)(void* const* params, VornThread* thread);
// A warp operation a thread run by regions stopped at (VornRegionRunner).
typedef struct VornWait {
  int op;  // VORN_WARP_*
  unsigned int mask;
  uint64_t value;
  unsigned int b, c;
} VornWait;

// What a region runner returns: the number of the wait the thread stopped at
// (0 when it ended) in the low bits; for a block barrier its kind
// (VORN_BARRIER_*) and the thread's vote; for a warp operation the flag, the
// operands in *wait.
#define VORN_REGION_WAIT_MASK 0x0fffffffu
#define VORN_REGION_KIND_SHIFT 28
#define VORN_REGION_VOTE_SHIFT 30
#define VORN_REGION_WARP 0x80000000u
// As `resume`: runs nothing, adds the thread's charges (metered kernels) to
// the module's totals; the driver passes the block's sum once it ends.
#define VORN_REGION_ADD_CHARGES 0xffffffffu

// Runs one thread of a kernel with block barriers and warp operations from
// the start (resume 0) or from after the wait numbered `resume`, whose answer
// is `value`, to its next wait or its end. `frames` as for VornLoopRunner,
// `lanes` the block's threads.
typedef uint32_t (*VornRegionRunner)(void* const* params, VornThread* thread, void* frames, uint64_t lanes,
                                     uint32_t resume, uint64_t value, VornWait* wait);

// Runs blocks [first_block, end_block) of a kernel with block barriers, the
// threads of each block as loops between the barriers. `frames` holds what
// the threads keep across barriers: loop_frame_bytes per thread of the
// block, 64-byte aligned, the driver's.
typedef void (*VornLoopRunner)(void* const* params, VornBlock* block, uint64_t first_block, uint64_t end_block,
                               void* frames);

typedef struct VornKernelParam {
  size_t size;
  size_t align;
} VornKernelParam;

typedef struct VornKernelEntry {
  const char* name;            // as cuModuleGetFunction knows it (mangled unless extern "C")
  VornBlockRunner run_blocks;  // null when the threads of a block must run together
  VornThreadRunner run_thread;
  size_t param_count;
  const VornKernelParam* params;
  size_t static_shared_bytes;
  size_t max_threads_per_block;  // __launch_bounds__'s first value; 0 without one
  // Null unless the kernel waits for other threads only at block barriers in
  // its own body; run_thread on fibers gives the same results.
  VornLoopRunner run_loops;
  size_t loop_frame_bytes;
  // A thread's own memory on that road (or by regions), its frame and the
  // stack arrays of its regions: past a thread's stack on fibers, the kernel
  // runs there.
  size_t loop_thread_bytes;
  // Null unless the kernel waits for other threads only at block barriers
  // and warp operations in its own body: the driver runs each thread from
  // one wait to the next, with the fibers' rules; frame and thread bytes as
  // above.
  VornRegionRunner run_regions;
} VornKernelEntry;

typedef struct VornGlobalEntry {
  const char* name;
  void* address;
  size_t size;
  size_t flags;  // VORN_GLOBAL_*
} VornGlobalEntry;

#define VORN_GLOBAL_CONSTANT 1u  // a __constant__ variable

typedef struct VornModuleTable {
  uint32_t abi_version;
  size_t kernel_count;
  const VornKernelEntry* kernels;
  size_t global_count;
  const VornGlobalEntry* globals;
} VornModuleTable;

// Every CPU kernel module exports this one function.
#define VORN_MODULE_TABLE_SYMBOL "vorn_kernel_module_table"
typedef const VornModuleTable* (*VornModuleTableFn)(void);

#ifdef __cplusplus
}
#endif
