#pragma once
// Events mark a point in a stream; each record replaces the point.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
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
  // Inline: every event call asks.
  static EventRegistry& instance() {
    static EventRegistry* registry = new EventRegistry;  // never destroyed, nor are its events
    return *registry;
  }
  // Null when the registry holds as many events as it can.
  CUevent create(unsigned flags);
  bool destroy(CUevent handle);
  // Takes no lock: a handle is checked against the registry's own storage.
  std::shared_ptr<Event> find(CUevent handle) const;

 private:
  // Events live in slots that are never freed, so a handle (the address of a
  // slot's event) can be checked and read without a lock; a destroyed event
  // that no queued work or graph holds any more is made new for the next
  // creation, so creating and destroying events allocates nothing.
  struct Slot {
    Event event{0};
    std::shared_ptr<Event> owner;  // the registry's reference, made once; copies go to queued work and graphs
    std::atomic<bool> live{false};
  };
  static constexpr std::size_t kSlotsPerChunk = 256;
  static constexpr std::size_t kMaxChunks = 4096;  // a million events at once
  struct Chunk {
    Slot slots[kSlotsPerChunk];
  };
  Slot* slot_of(CUevent handle) const;
  Slot* new_slot();  // under mutex_

  std::mutex mutex_;  // creation and destruction
  std::atomic<Chunk*> chunks_[kMaxChunks] = {};
  std::atomic<std::size_t> chunk_count_{0};
  std::size_t used_in_last_chunk_ = kSlotsPerChunk;  // under mutex_
  std::vector<Slot*> free_;                          // destroyed, held by nothing else (under mutex_)
  std::vector<Slot*> retired_;                       // destroyed while something still held them (under mutex_)
};

inline int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace softgpu
