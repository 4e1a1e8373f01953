#pragma once
// CudaGraph: the executable form of a stream capture, replayed on the stream
// that was captured. Owns both driver objects; move-only.
#include <utility>

#include "common/shared_handle.h"
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/safe/core/cuda_stream.h"

namespace vorn::gpu {

class CudaGraph {
 public:
  CudaGraph(Shared<CudaStream> stream, CUgraph graph, CUgraphExec graph_exec)
      : stream(std::move(stream)), graph(graph), graph_exec(graph_exec) {}
  CudaGraph(CudaGraph&& other) noexcept
      : stream(std::move(other.stream)),
        graph(std::exchange(other.graph, nullptr)),
        graph_exec(std::exchange(other.graph_exec, nullptr)) {}
  CudaGraph& operator=(CudaGraph&& other) noexcept;
  CudaGraph(const CudaGraph&) = delete;
  CudaGraph& operator=(const CudaGraph&) = delete;
  // Teardown: destroys the executable graph, then the graph, without binding;
  // failures go to the stream's context.
  ~CudaGraph();

  // Queues one replay of the captured work on the stream.
  DriverResult<void> launch() const;

  Shared<CudaStream> stream;
  CUgraph graph = nullptr;
  CUgraphExec graph_exec = nullptr;

 private:
  void destroy();
};

}  // namespace vorn::gpu
