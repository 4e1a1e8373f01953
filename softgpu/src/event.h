#pragma once
// Events mark a point in a stream; each record replaces the point.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "gpu/driver/sys/driver_types.h"
#include "graph.h"
#include "stream.h"

namespace softgpu {

struct Event {
  explicit Event(unsigned f) : flags(f) {}
  const unsigned flags;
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
  std::mutex mutex_;
  std::unordered_map<Event*, std::shared_ptr<Event>> events_;
};

inline int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace softgpu
