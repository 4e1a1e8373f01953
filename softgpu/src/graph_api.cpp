// Stream capture into graphs, instantiation and replay.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "api_support.h"
#include "call_gate.h"
#include "gpu/driver/sys/driver_api.h"
#include "graph.h"
#include "live_objects.h"

using namespace softgpu;

namespace {

template <typename T>
class HandleTable {
 public:
  T* add(std::unique_ptr<T> object) {
    T* raw = object.get();
    std::lock_guard lock(mutex_);
    objects_.emplace(raw, std::move(object));
    count_created(ObjectKind::graphs);
    return raw;
  }
  std::unique_ptr<T> take(T* raw) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(raw);
    if (it == objects_.end()) return nullptr;
    auto object = std::move(it->second);
    objects_.erase(it);
    count_destroyed(ObjectKind::graphs);
    return object;
  }
  // Runs `use` on the object under the table's lock; false for an unknown handle.
  template <typename Use>
  bool with(T* raw, Use&& use) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(raw);
    if (it == objects_.end()) return false;
    use(*it->second);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<T*, std::unique_ptr<T>> objects_;
};

HandleTable<Graph>& graphs() {
  static auto* table = new HandleTable<Graph>;
  return *table;
}

HandleTable<GraphExec>& execs() {
  static auto* table = new HandleTable<GraphExec>;
  return *table;
}

}  // namespace

extern "C" {

CUresult cuStreamBeginCapture_v2(CUstream hStream, CUstreamCaptureMode mode) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (mode < CU_STREAM_CAPTURE_MODE_GLOBAL || mode > CU_STREAM_CAPTURE_MODE_RELAXED) return CUDA_ERROR_INVALID_VALUE;
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  if (stream->is_legacy()) return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;  // the legacy stream cannot be captured
  std::lock_guard lock(stream->capture_mutex);
  if (stream->capture) return CUDA_ERROR_ILLEGAL_STATE;
  stream->capture = std::make_shared<Graph>();
  stream->capture_invalidated = false;
  return CUDA_SUCCESS;
}

CUresult cuStreamEndCapture(CUstream hStream, CUgraph* phGraph) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!phGraph) return CUDA_ERROR_INVALID_VALUE;
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  std::shared_ptr<Graph> captured;
  bool invalidated = false;
  {
    std::lock_guard lock(stream->capture_mutex);
    if (!stream->capture) return CUDA_ERROR_ILLEGAL_STATE;
    captured = std::move(stream->capture);
    stream->capture = nullptr;
    invalidated = stream->capture_invalidated;
    stream->capture_invalidated = false;
  }
  *phGraph = nullptr;
  if (invalidated) return CUDA_ERROR_STREAM_CAPTURE_INVALIDATED;
  if (captured->nodes.empty()) return CUDA_SUCCESS;  // nothing was captured: no graph
  auto graph = std::make_unique<Graph>();
  graph->nodes = std::move(captured->nodes);
  *phGraph = reinterpret_cast<CUgraph>(graphs().add(std::move(graph)));
  return CUDA_SUCCESS;
}

CUresult cuStreamIsCapturing(CUstream hStream, CUstreamCaptureStatus* captureStatus) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!captureStatus) return CUDA_ERROR_INVALID_VALUE;
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  std::lock_guard lock(stream->capture_mutex);
  *captureStatus = !stream->capture          ? CU_STREAM_CAPTURE_STATUS_NONE
                   : stream->capture_invalidated ? CU_STREAM_CAPTURE_STATUS_INVALIDATED
                                                 : CU_STREAM_CAPTURE_STATUS_ACTIVE;
  return CUDA_SUCCESS;
}

CUresult cuGraphInstantiateWithFlags(CUgraphExec* phGraphExec, CUgraph hGraph, unsigned long long flags) {
  SOFTGPU_ENTER();
  if (!phGraphExec) return CUDA_ERROR_INVALID_VALUE;
  // Known flags: auto-free on launch, upload, device launch, use node priority.
  if ((flags & ~0xFull) != 0) return CUDA_ERROR_INVALID_VALUE;
  auto exec = std::make_unique<GraphExec>();
  if (!graphs().with(reinterpret_cast<Graph*>(hGraph), [&](Graph& graph) { exec->nodes = graph.nodes; }))
    return CUDA_ERROR_INVALID_VALUE;
  *phGraphExec = reinterpret_cast<CUgraphExec>(execs().add(std::move(exec)));
  return CUDA_SUCCESS;
}

CUresult cuGraphLaunch(CUgraphExec hGraphExec, CUstream hStream) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  Stream* stream = nullptr;
  SOFTGPU_TRY(resolve_stream(hStream, stream));
  SOFTGPU_TRY(refuse_during_capture(*stream));
  std::vector<GraphNode> nodes;
  if (!execs().with(reinterpret_cast<GraphExec*>(hGraphExec), [&](GraphExec& exec) { nodes = exec.nodes; }))
    return CUDA_ERROR_INVALID_HANDLE;
  for (auto& node : nodes) node(*stream);
  return CUDA_SUCCESS;
}

CUresult cuGraphExecDestroy(CUgraphExec hGraphExec) {
  SOFTGPU_ENTER();
  return execs().take(reinterpret_cast<GraphExec*>(hGraphExec)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGraphDestroy(CUgraph hGraph) {
  SOFTGPU_ENTER();
  return graphs().take(reinterpret_cast<Graph*>(hGraph)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // extern "C"
