#pragma once
// Counts of live driver objects per kind, so tests can prove nothing leaked.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace softgpu {

enum class ObjectKind { allocations, streams, events, modules, contexts, graphs, graph_execs, external_memory, count_ };

std::atomic<int64_t>& live_count(ObjectKind kind);
// -1 for an unknown kind name.
int64_t live_count_by_name(std::string_view kind);

inline void count_created(ObjectKind kind) { live_count(kind).fetch_add(1, std::memory_order_relaxed); }
inline void count_destroyed(ObjectKind kind) { live_count(kind).fetch_sub(1, std::memory_order_relaxed); }

}  // namespace softgpu
