#pragma once
// Events mark a point in a stream; each record replaces the point.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cuda_abi/driver_types.h"
#include "graph.h"
#include "stream.h"

namespace softgpu {

struct Event {
  explicit Event(unsigned f) : flags(f) {}
  unsigned flags;  // set at creation (a pooled event's again at its next creation)
  std::mutex mutex;
  bool recorded = false;
  StreamPoint point;
  // Nanoseconds on the steady clock when the stream reached the record; -1 before.
  std::shared_ptr<std::atomic<int64_t>> reached_at;
  // Set when the last record went into a capture: what it marks there.
  std::optional<CapturedRecord> captured;

  bool timing() const { return (flags & CU_EVENT_DISABLE_TIMING) == 0; }
};

class EventRegistry {
 public:
  static EventRegistry& instance();
  CUevent create(unsigned flags);
  bool destroy(CUevent handle);
  std::shared_ptr<Event> find(CUevent handle);

 private:
  using EventMap = std::unordered_map<Event*, std::shared_ptr<Event>>;
  std::mutex mutex_;
  EventMap events_;
  // Destroyed events no one else holds, with their map nodes, for the next
  // creations: creating and destroying an event then allocates nothing.
  std::vector<EventMap::node_type> spare_;
};

inline int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace softgpu
