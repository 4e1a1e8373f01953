#pragma once
// Runs a launch's blocks on the calling pool thread: through the module's
// block runner for kernels whose threads never wait for each other, as
// fibers under a BlockScheduler otherwise. A kernel's fault (an access to
// unmapped memory, a trap, a failed assert, threads stuck at a barrier) ends
// the launch with the driver's code for it; the process lives on.
#include <cstdint>
#include <string>

#include "gpu/driver/sys/driver_types.h"
#include "softgpu/kernel_abi.h"

namespace softgpu {

struct KernelLaunch {
  const VornKernelEntry* entry;
  VornDim3 grid;
  VornDim3 block;
  unsigned dynamic_shared_bytes;
  void* const* params;
};

// The most shared memory (static and dynamic) a block may have.
constexpr std::size_t kMaxBlockSharedBytes = 101376;

// Runs blocks [first, end); CUDA_SUCCESS or the fault's code, with the line
// that reports it (kernel, block, thread, what happened) in `report`.
CUresult run_kernel_blocks(const KernelLaunch& launch, uint64_t first, uint64_t end, std::string& report);

}  // namespace softgpu
