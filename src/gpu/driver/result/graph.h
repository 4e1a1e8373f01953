#pragma once
// Thin result wrappers: executable graphs made from stream captures.
#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu::result::graph {

inline DriverResult<CUgraphExec> instantiate(CUgraph graph, unsigned long long flags) {
  CUgraphExec exec = nullptr;
  VORN_TRY(check(sys::cuGraphInstantiateWithFlags(&exec, graph, flags)));
  return exec;
}

inline DriverResult<std::size_t> node_count(CUgraph graph) {
  std::size_t count = 0;
  VORN_TRY(check(sys::cuGraphGetNodes(graph, nullptr, &count)));
  return count;
}

inline DriverResult<void> exec_destroy(CUgraphExec exec) { return check(sys::cuGraphExecDestroy(exec)); }

inline DriverResult<void> destroy(CUgraph graph) { return check(sys::cuGraphDestroy(graph)); }

inline DriverResult<void> launch(CUgraphExec exec, CUstream stream) { return check(sys::cuGraphLaunch(exec, stream)); }

}  // namespace vorn::gpu::result::graph
