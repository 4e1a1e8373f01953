#pragma once
// Kernel launches as graph nodes.
#include "cuda_abi/driver_types.h"
#include "graph.h"
#include "softgpu/kernel_abi.h"

namespace softgpu {

// Checks a launch as cuLaunchKernel does and takes its parameter values now;
// the node queues the launch on the stream its graph is launched on.
CUresult make_launch_node(CUfunction f, VornDim3 grid, VornDim3 block, unsigned shared_bytes, void** kernel_params,
                          void** extra, GraphNode& out);

}  // namespace softgpu
