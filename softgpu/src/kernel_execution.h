#pragma once
// Runs a launch's blocks on the calling pool thread: through the module's
// block runner for kernels whose threads never wait for each other, as
// fibers under a BlockScheduler otherwise. A kernel's fault (an access to
// unmapped memory, a trap, a failed assert, threads stuck at a barrier) ends
// the launch with the driver's code for it; the process lives on.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "cuda_abi/driver_types.h"
#include "softgpu/kernel_abi.h"

namespace softgpu {

// The barrier of a cooperative launch's grid, whose blocks run at once (one
// CPU thread each). A block that ends no longer counts; a block's fault
// releases the waiting blocks, which give up.
class GridBarrier {
 public:
  explicit GridBarrier(uint64_t blocks) : expected_(blocks) {}
  // Waits for every block still running; false when one failed.
  bool arrive_and_wait();
  void leave(bool failed);

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  uint64_t expected_, arrived_ = 0, generation_ = 0;
  bool failed_ = false;
};

struct KernelLaunch {
  const VornKernelEntry* entry;
  VornDim3 grid;
  VornDim3 block;
  unsigned dynamic_shared_bytes;
  void* const* params;
  GridBarrier* grid_barrier = nullptr;  // a cooperative launch's
  uint64_t serial = 0;                  // distinct for each launch: the checker reports a race once in each
};

// The most shared memory (static and dynamic) a block may have.
// vorn-kcc's __isShared (kcc/device_builtins.h) takes the same window.
constexpr std::size_t kMaxBlockSharedBytes = 101376;

// Ends the launch of the kernel the calling thread runs, from a runtime call
// of one of its threads (the checker's): the report's line says `what`.
// Nothing on the caller's stack is destroyed.
[[noreturn]] void fail_checked_launch(CUresult status, const char* what, const VornThread& thread);

// Runs blocks [first, end); CUDA_SUCCESS or the fault's code, with the line
// that reports it (kernel, block, thread, what happened) in `report`.
CUresult run_kernel_blocks(const KernelLaunch& launch, uint64_t first, uint64_t end, std::string& report);

}  // namespace softgpu
