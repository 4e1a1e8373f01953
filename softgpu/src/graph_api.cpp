// Stream capture into graphs, instantiation and replay.
#include <memory>
#include <mutex>
#include <unordered_map>

#include <algorithm>
#include <cstring>

#include "api_support.h"
#include "bulk_memory.h"
#include "call_gate.h"
#include "extra_driver_api.h"
#include "graph.h"
#include "handle_registry.h"
#include "launch.h"
#include "live_objects.h"
#include "pitched_copy.h"

using namespace softgpu;

namespace {

HandleRegistry<Graph, CUgraph>& graphs() {
  static auto* registry = new HandleRegistry<Graph, CUgraph>(ObjectKind::graphs);  // reachable until the process ends
  return *registry;
}

HandleRegistry<GraphExec, CUgraphExec>& execs() {
  static auto* registry = new HandleRegistry<GraphExec, CUgraphExec>(ObjectKind::graph_execs);
  return *registry;
}

// The node order of an executable graph: every node after its dependencies,
// ties in the order the nodes were added. False when the edges form a cycle.
bool replay_order(const Graph& graph, std::vector<GraphNode>& order) {
  std::unordered_map<const GraphNodeRecord*, std::size_t> index;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) index[graph.nodes[i].get()] = i;
  std::vector<std::size_t> waiting(graph.nodes.size(), 0);
  std::vector<std::vector<std::size_t>> dependents(graph.nodes.size());
  for (std::size_t i = 0; i < graph.nodes.size(); ++i)
    for (const GraphNodeRecord* dependency : graph.nodes[i]->dependencies) {
      ++waiting[i];
      dependents[index.at(dependency)].push_back(i);
    }
  std::vector<std::size_t> ready;  // a min-heap of indices keeps the insertion order among ready nodes
  for (std::size_t i = 0; i < graph.nodes.size(); ++i)
    if (waiting[i] == 0) ready.push_back(i);
  std::make_heap(ready.begin(), ready.end(), std::greater<>());
  std::size_t placed = 0;
  order.clear();
  while (!ready.empty()) {
    std::pop_heap(ready.begin(), ready.end(), std::greater<>());
    const std::size_t next = ready.back();
    ready.pop_back();
    ++placed;
    if (graph.nodes[next]->run) order.push_back(graph.nodes[next]->run);
    for (std::size_t dependent : dependents[next])
      if (--waiting[dependent] == 0) {
        ready.push_back(dependent);
        std::push_heap(ready.begin(), ready.end(), std::greater<>());
      }
  }
  return placed == graph.nodes.size();
}

CUresult instantiate(const Graph& graph, GraphExec& exec) {
  if (!replay_order(graph, exec.order)) return CUDA_ERROR_INVALID_VALUE;
  exec.shape.clear();
  for (const auto& node : graph.nodes) exec.shape.push_back(node->type);
  exec.memory = graph.memory;
  return CUDA_SUCCESS;
}

// Adds a node with its dependencies, all of which must be nodes of the graph.
CUresult add_node(CUgraphNode* phGraphNode, CUgraph hGraph, const CUgraphNode* dependencies, std::size_t count,
                  NodeType type, GraphNode run) {
  if (!phGraphNode || (count > 0 && !dependencies)) return CUDA_ERROR_INVALID_VALUE;
  CUresult status = CUDA_SUCCESS;
  const bool known = graphs().with(hGraph, [&](Graph& graph) {
    std::vector<GraphNodeRecord*> after;
    for (std::size_t i = 0; i < count; ++i) {
      auto* dependency = reinterpret_cast<GraphNodeRecord*>(dependencies[i]);
      if (!graph.owns(dependency) || std::find(after.begin(), after.end(), dependency) != after.end()) {
        status = CUDA_ERROR_INVALID_VALUE;  // not this graph's, or named twice
        return;
      }
      after.push_back(dependency);
    }
    *phGraphNode = reinterpret_cast<CUgraphNode>(graph.add(type, std::move(run), std::move(after)));
  });
  return known ? status : CUDA_ERROR_INVALID_VALUE;
}

// The capture query of every version. The dependency and edge arrays stay
// valid until the thread's next query.
CUresult capture_info(CUstream hStream, CUstreamCaptureStatus* status, uint64_t* id, CUgraph* graph,
                      const CUgraphNode** dependencies, const CUgraphEdgeData** edges, std::size_t* count) {
  SOFTGPU_REQUIRE_CONTEXT();
  if (!status || (edges && !dependencies)) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  std::shared_ptr<Capture> capture = current_context()->capture_of(*stream);
  if (!capture) {
    *status = CU_STREAM_CAPTURE_STATUS_NONE;
    return CUDA_SUCCESS;
  }
  std::lock_guard lock(capture->mutex);
  if (capture->invalidated) {
    *status = CU_STREAM_CAPTURE_STATUS_INVALIDATED;
    return CUDA_SUCCESS;
  }
  *status = CU_STREAM_CAPTURE_STATUS_ACTIVE;
  if (id) *id = capture->id;
  // The handle cuStreamEndCapture will give; graph calls accept it once the capture has ended.
  if (graph) *graph = reinterpret_cast<CUgraph>(capture->graph.get());
  if (!dependencies && !count) return CUDA_SUCCESS;
  thread_local std::vector<CUgraphNode> frontier;
  thread_local std::vector<CUgraphEdgeData> default_edges;
  frontier.clear();
  for (GraphNodeRecord* node : capture->members[stream].frontier)
    frontier.push_back(reinterpret_cast<CUgraphNode>(node));
  default_edges.assign(frontier.size(), CUgraphEdgeData{});
  if (dependencies) *dependencies = frontier.data();
  if (edges) *edges = default_edges.data();
  if (count) *count = frontier.size();
  return CUDA_SUCCESS;
}
}  // namespace

extern "C" {

CUresult cuStreamBeginCapture_v2(CUstream hStream, CUstreamCaptureMode mode) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (mode < CU_STREAM_CAPTURE_MODE_GLOBAL || mode > CU_STREAM_CAPTURE_MODE_RELAXED) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  if (stream->is_legacy()) return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;  // the legacy stream cannot be captured
  std::lock_guard lock(stream->capture_mutex);
  if (stream->capture) return CUDA_ERROR_ILLEGAL_STATE;
  stream->set_capture(std::make_shared<Capture>(stream));
  return CUDA_SUCCESS;
}

CUresult cuStreamEndCapture(CUstream hStream, CUgraph* phGraph) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!phGraph) return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard lock(stream->capture_mutex);
    if (!stream->capture) return CUDA_ERROR_ILLEGAL_STATE;
    if (stream->capture->origin != stream) {
      // Only the stream that began the capture ends it; the capture cannot go on.
      std::lock_guard capture_lock(stream->capture->mutex);
      stream->capture->invalidated = true;
      return CUDA_ERROR_STREAM_CAPTURE_UNMATCHED;
    }
    capture = std::move(stream->capture);
    stream->set_capture(nullptr);
  }
  std::vector<Stream*> forked;
  bool unjoined = false, invalidated = false;
  {
    std::lock_guard capture_lock(capture->mutex);
    capture->ended = true;
    invalidated = capture->invalidated;
    for (auto& [member, state] : capture->members) {
      if (member == stream) continue;
      forked.push_back(member);
      unjoined = unjoined || state.joined < state.work;
    }
  }
  for (Stream* member : forked) {  // the forked streams leave the capture with it
    std::lock_guard lock(member->capture_mutex);
    if (member->capture == capture) member->set_capture(nullptr);
  }
  *phGraph = nullptr;
  if (invalidated) return CUDA_ERROR_STREAM_CAPTURE_INVALIDATED;
  if (unjoined) return CUDA_ERROR_STREAM_CAPTURE_UNJOINED;  // a forked stream's work was never joined back
  // An empty capture gives an empty graph.
  *phGraph = graphs().add(std::move(capture->graph));
  return CUDA_SUCCESS;
}

CUresult cuStreamIsCapturing(CUstream hStream, CUstreamCaptureStatus* captureStatus) {
  SOFTGPU_ENTER();
  return capture_info(hStream, captureStatus, nullptr, nullptr, nullptr, nullptr, nullptr);
}

CUresult cuStreamGetCaptureInfo(CUstream hStream, CUstreamCaptureStatus* captureStatus_out, uint64_t* id_out) {
  SOFTGPU_ENTER();
  return capture_info(hStream, captureStatus_out, id_out, nullptr, nullptr, nullptr, nullptr);
}

CUresult cuStreamGetCaptureInfo_v2(CUstream hStream, CUstreamCaptureStatus* captureStatus_out, uint64_t* id_out,
                                   CUgraph* graph_out, const CUgraphNode** dependencies_out,
                                   std::size_t* numDependencies_out) {
  SOFTGPU_ENTER();
  return capture_info(hStream, captureStatus_out, id_out, graph_out, dependencies_out, nullptr, numDependencies_out);
}

CUresult cuStreamGetCaptureInfo_v3(CUstream hStream, CUstreamCaptureStatus* captureStatus_out, uint64_t* id_out,
                                   CUgraph* graph_out, const CUgraphNode** dependencies_out,
                                   const CUgraphEdgeData** edgeData_out, std::size_t* numDependencies_out) {
  SOFTGPU_ENTER();
  return capture_info(hStream, captureStatus_out, id_out, graph_out, dependencies_out, edgeData_out,
                      numDependencies_out);
}

CUresult cuGraphCreate(CUgraph* phGraph, unsigned int flags) {
  SOFTGPU_ENTER();
  if (!phGraph || flags != 0) return CUDA_ERROR_INVALID_VALUE;
  *phGraph = graphs().add(std::make_unique<Graph>());
  return CUDA_SUCCESS;
}

CUresult cuGraphAddEmptyNode(CUgraphNode* phGraphNode, CUgraph hGraph, const CUgraphNode* dependencies,
                             std::size_t numDependencies) {
  SOFTGPU_ENTER();
  return add_node(phGraphNode, hGraph, dependencies, numDependencies, NodeType::empty, nullptr);
}

CUresult cuGraphAddHostNode(CUgraphNode* phGraphNode, CUgraph hGraph, const CUgraphNode* dependencies,
                            std::size_t numDependencies, const CUDA_HOST_NODE_PARAMS* nodeParams) {
  SOFTGPU_ENTER();
  if (!nodeParams || !nodeParams->fn) return CUDA_ERROR_INVALID_VALUE;
  const CUDA_HOST_NODE_PARAMS host = *nodeParams;
  return add_node(phGraphNode, hGraph, dependencies, numDependencies, NodeType::host, [host](Stream& target) {
    Context* context = current_context();
    context->enqueue(target, [context, host] {
      if (!context->faulted()) host.fn(host.userData);
    });
  });
}

CUresult cuGraphAddKernelNode_v2(CUgraphNode* phGraphNode, CUgraph hGraph, const CUgraphNode* dependencies,
                                 std::size_t numDependencies, const CUDA_KERNEL_NODE_PARAMS* nodeParams) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!nodeParams || nodeParams->kern) return CUDA_ERROR_INVALID_VALUE;  // library kernels are not provided
  const CUDA_KERNEL_NODE_PARAMS& k = *nodeParams;
  GraphNode run;
  SOFTGPU_TRY(make_launch_node(k.func, {k.gridDimX, k.gridDimY, k.gridDimZ}, {k.blockDimX, k.blockDimY, k.blockDimZ},
                               k.sharedMemBytes, k.kernelParams, k.extra, run));
  return add_node(phGraphNode, hGraph, dependencies, numDependencies, NodeType::kernel, std::move(run));
}

CUresult cuGraphAddMemsetNode(CUgraphNode* phGraphNode, CUgraph hGraph, const CUgraphNode* dependencies,
                              std::size_t numDependencies, const CUDA_MEMSET_NODE_PARAMS* memsetParams, CUcontext ctx) {
  SOFTGPU_ENTER();
  if (!memsetParams) return CUDA_ERROR_INVALID_VALUE;
  const CUDA_MEMSET_NODE_PARAMS set = *memsetParams;
  const unsigned size = set.elementSize;
  if ((size != 1 && size != 2 && size != 4) || set.width == 0 || set.height == 0 || set.dst % size != 0)
    return CUDA_ERROR_INVALID_VALUE;
  const std::size_t row_bytes = set.width * size;
  if (set.height > 1 && (set.pitch < row_bytes || set.pitch % size != 0)) return CUDA_ERROR_INVALID_VALUE;
  if (!valid_device_range(set.dst, (set.height - 1) * set.pitch + row_bytes)) return CUDA_ERROR_INVALID_VALUE;
  const Fill fill{
      reinterpret_cast<unsigned char*>(uintptr_t(set.dst)), row_bytes, set.pitch, set.height, set.value, size};
  return add_node(phGraphNode, hGraph, dependencies, numDependencies, NodeType::memset, [fill](Stream& target) {
    current_context()->enqueue(target, [fill] { fill_on_all_threads(fill); });
  });
}

CUresult cuGraphAddMemcpyNode(CUgraphNode* phGraphNode, CUgraph hGraph, const CUgraphNode* dependencies,
                              std::size_t numDependencies, const CUDA_MEMCPY3D* copyParams, CUcontext ctx) {
  SOFTGPU_ENTER();
  if (!copyParams) return CUDA_ERROR_INVALID_VALUE;
  const PitchedCopy copy = pitched_copy_of(*copyParams);
  SOFTGPU_TRY(check_pitched_copy(copy));
  return add_node(phGraphNode, hGraph, dependencies, numDependencies, NodeType::memcpy,
                  [copy](Stream& target) { current_context()->enqueue(target, [copy] { run_pitched_copy(copy); }); });
}

CUresult cuGraphAddDependencies_v2(CUgraph hGraph, const CUgraphNode* from, const CUgraphNode* to,
                                   const CUgraphEdgeData* edgeData, std::size_t numDependencies) {
  SOFTGPU_ENTER();
  if (edgeData || (numDependencies > 0 && (!from || !to))) return CUDA_ERROR_INVALID_VALUE;
  CUresult status = CUDA_SUCCESS;
  const bool known = graphs().with(hGraph, [&](Graph& graph) {
    for (std::size_t i = 0; i < numDependencies && status == CUDA_SUCCESS; ++i) {
      auto* before = reinterpret_cast<GraphNodeRecord*>(from[i]);
      auto* after = reinterpret_cast<GraphNodeRecord*>(to[i]);
      if (!graph.owns(before) || !graph.owns(after) || before == after) status = CUDA_ERROR_INVALID_VALUE;
      else if (std::find(after->dependencies.begin(), after->dependencies.end(), before) != after->dependencies.end())
        status = CUDA_ERROR_INVALID_VALUE;  // the edge is there already
      else after->dependencies.push_back(before);
    }
  });
  return known ? status : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGraphAddDependencies(CUgraph hGraph, const CUgraphNode* from, const CUgraphNode* to,
                                std::size_t numDependencies) {
  return cuGraphAddDependencies_v2(hGraph, from, to, nullptr, numDependencies);
}

CUresult cuGraphGetNodes(CUgraph hGraph, CUgraphNode* nodes, std::size_t* numNodes) {
  SOFTGPU_ENTER();
  if (!numNodes) return CUDA_ERROR_INVALID_VALUE;
  const bool known = graphs().with(hGraph, [&](Graph& graph) {
    if (nodes) {
      // Fills at most *numNodes entries (the rest null), and says how many there are.
      for (std::size_t i = 0; i < *numNodes; ++i)
        nodes[i] = i < graph.nodes.size() ? reinterpret_cast<CUgraphNode>(graph.nodes[i].get()) : nullptr;
      *numNodes = std::min(*numNodes, graph.nodes.size());
    } else {
      *numNodes = graph.nodes.size();
    }
  });
  return known ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGraphInstantiateWithFlags(CUgraphExec* phGraphExec, CUgraph hGraph, unsigned long long flags) {
  SOFTGPU_ENTER();
  if (!phGraphExec) return CUDA_ERROR_INVALID_VALUE;
  // Known flags: auto-free on launch, upload, device launch, use node priority.
  if ((flags & ~0xFull) != 0) return CUDA_ERROR_INVALID_VALUE;
  auto exec = std::make_unique<GraphExec>();
  CUresult status = CUDA_SUCCESS;
  if (!graphs().with(hGraph, [&](Graph& graph) { status = instantiate(graph, *exec); }))
    return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_TRY(status);
  *phGraphExec = execs().add(std::move(exec));
  return CUDA_SUCCESS;
}

// CUgraphExecUpdateResultInfo: the result, the node that failed and its counterpart.
struct CUgraphExecUpdateResultInfo {
  int result;
  CUgraphNode errorNode;
  CUgraphNode errorFromNode;
};

CUresult cuGraphExecUpdate_v2(CUgraphExec hGraphExec, CUgraph hGraph, CUgraphExecUpdateResultInfo* resultInfo) {
  SOFTGPU_ENTER();
  constexpr int kUpdateSuccess = 0, kUpdateErrorTopologyChanged = 2, kUpdateErrorNodeTypeChanged = 3;
  GraphExec updated;
  CUresult status = CUDA_SUCCESS;
  if (!graphs().with(hGraph, [&](Graph& graph) { status = instantiate(graph, updated); }))
    return CUDA_ERROR_INVALID_VALUE;
  SOFTGPU_TRY(status);
  int result = kUpdateSuccess;
  if (!execs().with(hGraphExec, [&](GraphExec& exec) {
        // The same nodes of the same types take the new graph's parameters.
        if (exec.shape.size() != updated.shape.size()) result = kUpdateErrorTopologyChanged;
        else if (exec.shape != updated.shape) result = kUpdateErrorNodeTypeChanged;
        else exec = std::move(updated);
      }))
    return CUDA_ERROR_INVALID_VALUE;
  if (resultInfo) *resultInfo = CUgraphExecUpdateResultInfo{result, nullptr, nullptr};
  return result == kUpdateSuccess ? CUDA_SUCCESS : CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE;
}

CUresult cuGraphLaunch(CUgraphExec hGraphExec, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  SOFTGPU_TRY(refuse_during_capture(*stream));
  std::vector<GraphNode> nodes;
  if (!execs().with(hGraphExec, [&](GraphExec& exec) { nodes = exec.order; })) return CUDA_ERROR_INVALID_HANDLE;
  for (auto& node : nodes) node(*stream);
  return CUDA_SUCCESS;
}

CUresult cuGraphExecDestroy(CUgraphExec hGraphExec) {
  SOFTGPU_ENTER();
  return execs().remove(hGraphExec) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGraphDestroy(CUgraph hGraph) {
  SOFTGPU_ENTER();
  return graphs().remove(hGraph) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // extern "C"
