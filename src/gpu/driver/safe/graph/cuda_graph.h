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
      : stream_(std::move(stream)), graph_(graph), graph_exec_(graph_exec) {}
  CudaGraph(CudaGraph&& other) noexcept
      : stream_(std::move(other.stream_)),
        graph_(std::exchange(other.graph_, nullptr)),
        graph_exec_(std::exchange(other.graph_exec_, nullptr)) {}
  CudaGraph& operator=(CudaGraph&& other) noexcept;
  CudaGraph(const CudaGraph&) = delete;
  CudaGraph& operator=(const CudaGraph&) = delete;
  // Teardown: destroys the executable graph, then the graph, without binding;
  // failures go to the stream's context.
  ~CudaGraph();

  // Queues one replay of the captured work on the stream.
  DriverResult<void> launch() const;

  const Shared<CudaStream>& stream() const { return stream_; }
  CUgraph graph() const { return graph_; }
  CUgraphExec graph_exec() const { return graph_exec_; }

 private:
  void destroy();

  Shared<CudaStream> stream_;
  CUgraph graph_ = nullptr;
  CUgraphExec graph_exec_ = nullptr;
};

}  // namespace vorn::gpu
