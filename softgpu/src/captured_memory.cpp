// Allocation and free nodes of captured stream-ordered memory.
#include <algorithm>

#include "api_support.h"
#include "graph.h"

namespace softgpu {

GraphMemory::~GraphMemory() {
  // The allocations a free node of the graph released live until the graph goes.
  for (uintptr_t address : freed_in_graph)
    if (auto range = MemoryRegistry::instance().take(address, {MemoryKind::device}))
      MemoryRegistry::instance().release_storage(*range);
}

void capture_allocation(Capture& capture, Stream& stream, uintptr_t address) {
  std::lock_guard lock(capture.mutex);
  capture.add(&stream, NodeType::mem_alloc, nullptr);
  capture.graph->memory->allocated_in_graph.push_back(address);
}

bool capture_free(Capture& capture, Stream& stream, uintptr_t address) {
  MemoryRegistry& memory = MemoryRegistry::instance();
  auto found = memory.find(address);
  if (!found || found->base != address || (found->kind != MemoryKind::device && found->kind != MemoryKind::managed))
    return false;
  std::lock_guard lock(capture.mutex);
  GraphMemory& owned = *capture.graph->memory;
  if (std::find(owned.freed_in_graph.begin(), owned.freed_in_graph.end(), address) != owned.freed_in_graph.end())
    return false;  // freed twice in the graph
  const bool allocated_here = std::find(owned.allocated_in_graph.begin(), owned.allocated_in_graph.end(), address) !=
                              owned.allocated_in_graph.end();
  if (allocated_here) {
    // Kept for the graph's replays; released with the graph.
    owned.freed_in_graph.push_back(address);
    capture.add(&stream, NodeType::mem_free, nullptr);
  } else {
    // Memory of the program's: released when the graph's replay gets here.
    capture.add(&stream, NodeType::mem_free, [address](Stream& target) {
      current_context()->enqueue(target, [address] {
        if (auto range = MemoryRegistry::instance().take(address, {MemoryKind::device, MemoryKind::managed}))
          MemoryRegistry::instance().release_storage(*range);
      });
    });
  }
  return true;
}

}  // namespace softgpu
