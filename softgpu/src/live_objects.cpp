#include "live_objects.h"

#include <array>

namespace softgpu {

namespace {
std::array<std::atomic<int64_t>, std::size_t(ObjectKind::count_)> counts{};
constexpr std::array<std::string_view, std::size_t(ObjectKind::count_)> kNames{
    "allocations", "streams", "events", "modules", "contexts", "graphs", "graph_execs", "external_memory"};
}  // namespace

std::atomic<int64_t>& live_count(ObjectKind kind) { return counts[std::size_t(kind)]; }

int64_t live_count_by_name(std::string_view kind) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == kind) return counts[i].load(std::memory_order_relaxed);
  return -1;
}

}  // namespace softgpu
