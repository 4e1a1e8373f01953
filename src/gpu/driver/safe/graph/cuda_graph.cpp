#include "gpu/driver/safe/graph/cuda_graph.h"

#include "gpu/driver/result/graph.h"

namespace vorn::gpu {

CudaGraph& CudaGraph::operator=(CudaGraph&& other) noexcept {
  if (this != &other) {
    destroy();
    stream = std::move(other.stream);
    graph = std::exchange(other.graph, nullptr);
    graph_exec = std::exchange(other.graph_exec, nullptr);
  }
  return *this;
}

CudaGraph::~CudaGraph() { destroy(); }

void CudaGraph::destroy() {
  if (!stream) return;  // moved from
  CudaContext& context = *stream->context;
  if (CUgraphExec exec = std::exchange(graph_exec, nullptr); exec != nullptr) {
    context.record_err(result::graph::exec_destroy(exec));
  }
  if (CUgraph captured = std::exchange(graph, nullptr); captured != nullptr) {
    context.record_err(result::graph::destroy(captured));
  }
  stream.reset();
}

DriverResult<void> CudaGraph::launch() const {
  VORN_TRY(stream->context->bind_to_thread());
  return result::graph::launch(graph_exec, stream->handle);
}

}  // namespace vorn::gpu
