/*
 * Puts a stream into capture and turns the recorded work into a launchable CudaGraph. Each
 * function binds the stream's context before its driver call. In end_capture a non-null graph
 * belongs to the function until the CudaGraph takes it, so the exits in between destroy it.
 */
#include "gpu/driver/safe/graph/stream_capture.h"

#include "gpu/driver/result/graph.h"
#include "gpu/driver/result/stream.h"

namespace vorn::gpu {

DriverResult<void> begin_capture(CudaStream& stream, std::uint32_t mode) {
  VORN_TRY(stream.context()->bind_to_thread());
  return result::stream::begin_capture(stream.handle(), static_cast<CUstreamCaptureMode>(mode));
}

DriverResult<std::optional<CudaGraph>> end_capture(const Shared<CudaStream>& stream, std::uint32_t flags) {
  VORN_TRY(stream->context()->bind_to_thread());
  VORN_TRY_ASSIGN(CUgraph graph, result::stream::end_capture(stream->handle()));
  if (graph == nullptr) return std::optional<CudaGraph>();
  // A capture of no work is no graph, whether the driver gives none or an empty one.
  auto nodes = result::graph::node_count(graph);
  if (!nodes.ok() || nodes.value() == 0) {
    auto destroyed = result::graph::destroy(graph);
    // A failed count is the error returned, and a failed destroy is then only recorded on the
    // context. With a count of 0 the destroy is the only possible error, so it is returned.
    if (!nodes.ok()) {
      stream->context()->record_err(std::move(destroyed));
      return fail(std::move(nodes).error());
    }
    VORN_TRY(std::move(destroyed));
    return std::optional<CudaGraph>();
  }
  auto exec = result::graph::instantiate(graph, flags);
  if (!exec.ok()) {
    stream->context()->record_err(result::graph::destroy(graph));
    return fail(std::move(exec).error());
  }
  return std::optional<CudaGraph>(std::in_place, stream, graph, exec.value());
}

DriverResult<CUstreamCaptureStatus> capture_status(CudaStream& stream) {
  VORN_TRY(stream.context()->bind_to_thread());
  return result::stream::is_capturing(stream.handle());
}

}  // namespace vorn::gpu
