/*
 * Replays a captured graph and releases its driver objects. Destruction and move assignment share
 * destroy(), which takes an empty stream_ to mean nothing is owned; launch() has no such check and
 * needs an object that was not moved from.
 */
#include "gpu/driver/safe/graph/cuda_graph.h"

#include "gpu/driver/result/graph.h"

namespace vorn::gpu {

CudaGraph& CudaGraph::operator=(CudaGraph&& other) noexcept {
  if (this != &other) {
    // Must precede the new stream_, whose context would otherwise receive the old graph's
    // failures.
    destroy();
    stream_ = std::move(other.stream_);
    graph_ = std::exchange(other.graph_, nullptr);
    graph_exec_ = std::exchange(other.graph_exec_, nullptr);
  }
  return *this;
}

CudaGraph::~CudaGraph() { destroy(); }

void CudaGraph::destroy() {
  if (!stream_) return;  // moved from
  CudaContext& context = *stream_->context();
  if (CUgraphExec exec = std::exchange(graph_exec_, nullptr); exec != nullptr) {
    context.record_err(result::graph::exec_destroy(exec));
  }
  if (CUgraph captured = std::exchange(graph_, nullptr); captured != nullptr) {
    context.record_err(result::graph::destroy(captured));
  }
  stream_.reset();
}

DriverResult<void> CudaGraph::launch() const {
  VORN_TRY(stream_->context()->bind_to_thread());
  return result::graph::launch(graph_exec_, stream_->handle());
}

}  // namespace vorn::gpu
