#pragma once
// Graphs of stream work. Each node, when replayed, queues its work on the
// stream the graph is launched on; an executable graph replays its nodes in
// an order that respects every dependency, one after another.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace softgpu {

class Stream;
using GraphNode = std::function<void(Stream&)>;

// CUgraphNodeType values.
enum class NodeType : int {
  kernel = 0,
  memcpy = 1,
  memset = 2,
  host = 3,
  empty = 5,
  event_record = 7,
  mem_alloc = 10,
  mem_free = 11
};

struct GraphNodeRecord {
  NodeType type;
  GraphNode run;  // empty for nodes that only order others
  std::vector<GraphNodeRecord*> dependencies;
};

// Device memory made by the graph's allocation nodes and freed by its free
// nodes: kept while the graph or an executable made from it lives, so its
// addresses stay the same in every replay.
struct GraphMemory {
  std::vector<uintptr_t> allocated_in_graph;
  std::vector<uintptr_t> freed_in_graph;
  ~GraphMemory();
};

// Stream-ordered allocation and release during a capture: the allocation is
// made at once and the graph keeps its address for every replay.
void capture_allocation(struct Capture& capture, Stream& stream, uintptr_t address);
// Adds a free node; false for an address that no live allocation starts at.
bool capture_free(struct Capture& capture, Stream& stream, uintptr_t address);

struct Graph {
  std::vector<std::unique_ptr<GraphNodeRecord>> nodes;  // in the order added
  std::shared_ptr<GraphMemory> memory = std::make_shared<GraphMemory>();

  GraphNodeRecord* add(NodeType type, GraphNode run, std::vector<GraphNodeRecord*> dependencies) {
    nodes.push_back(std::make_unique<GraphNodeRecord>(GraphNodeRecord{type, std::move(run), std::move(dependencies)}));
    return nodes.back().get();
  }
  bool owns(const GraphNodeRecord* node) const {
    for (const auto& owned : nodes)
      if (owned.get() == node) return true;
    return false;
  }
};

struct GraphExec {
  std::vector<NodeType> shape;   // the node types in graph order, for updates
  std::vector<GraphNode> order;  // the nodes to replay, dependencies first
  std::shared_ptr<GraphMemory> memory;
};

// The capture a stream records into: begun on the origin stream, joined by
// streams that wait for an event recorded in it (a fork), which must be
// joined back into the origin (it waits for an event recorded after their
// last work) before the capture ends.
struct Capture {
  struct Member {
    std::vector<GraphNodeRecord*> frontier;  // the next node's dependencies
    uint64_t work = 0;                       // captured operations (a fork counts as one)
    uint64_t joined = 0;                     // work the origin has waited for
  };

  explicit Capture(Stream* origin_stream) : origin(origin_stream), id(next_id()) { members[origin]; }

  std::mutex mutex;
  Stream* const origin;
  const uint64_t id;  // unique over the process's life
  std::unique_ptr<Graph> graph = std::make_unique<Graph>();
  bool invalidated = false;
  bool ended = false;  // the origin ended it: streams no longer join
  std::unordered_map<Stream*, Member> members;

  static uint64_t next_id() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // Adds a node after the stream's earlier captured work. Call with the mutex held.
  GraphNodeRecord* add(Stream* stream, NodeType type, GraphNode run) {
    Member& member = members[stream];
    GraphNodeRecord* node = graph->add(type, std::move(run), member.frontier);
    member.frontier = {node};
    ++member.work;
    return node;
  }
};

// What an event recorded in a capture marks: the recording stream's
// frontier and how much it had captured then.
struct CapturedRecord {
  std::weak_ptr<Capture> capture;
  Stream* stream = nullptr;
  std::vector<GraphNodeRecord*> frontier;
  uint64_t work = 0;
};

}  // namespace softgpu
