#pragma once
// A captured sequence of stream work. Each node, when replayed, queues its
// work on the stream the graph is launched on.
#include <functional>
#include <vector>

namespace softgpu {

class Stream;
using GraphNode = std::function<void(Stream&)>;

struct Graph {
  std::vector<GraphNode> nodes;
};

struct GraphExec {
  std::vector<GraphNode> nodes;
};

}  // namespace softgpu
