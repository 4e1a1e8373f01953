#pragma once
// Capture of a stream's work into a graph: begin, end (instantiating what was
// captured) and the capture status.
#include <cstdint>
#include <optional>

#include "common/shared_handle.h"
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/graph/cuda_graph.h"

namespace vorn::gpu {

// From now on the stream's work is recorded instead of run; `mode` is a
// CUstreamCaptureMode.
DriverResult<void> begin_capture(CudaStream& stream, std::uint32_t mode);

// Ends the capture and instantiates the graph with `flags`. A capture that
// produced no graph gives none and instantiates nothing. When instantiation
// fails the graph is destroyed, since nothing else would own it.
DriverResult<std::optional<CudaGraph>> end_capture(const Shared<CudaStream>& stream, std::uint32_t flags);

DriverResult<CUstreamCaptureStatus> capture_status(CudaStream& stream);

}  // namespace vorn::gpu
