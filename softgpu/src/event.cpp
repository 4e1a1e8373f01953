#include "event.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "live_objects.h"

namespace softgpu {

namespace {
void make_new(Event& event, unsigned flags) {
  event.flags = flags;
  event.recorded = false;
  event.point = StreamPoint{};
  event.reached_at.reset();
  event.captured.reset();
}
}  // namespace

EventRegistry::Slot* EventRegistry::new_slot() {
  if (used_in_last_chunk_ == kSlotsPerChunk) {
    const std::size_t count = chunk_count_.load(std::memory_order_relaxed);
    if (count == kMaxChunks) return nullptr;
    chunks_[count].store(new Chunk, std::memory_order_relaxed);
    chunk_count_.store(count + 1, std::memory_order_release);
    used_in_last_chunk_ = 0;
  }
  Chunk& last = *chunks_[chunk_count_.load(std::memory_order_relaxed) - 1].load(std::memory_order_relaxed);
  Slot* slot = &last.slots[used_in_last_chunk_++];
  slot->owner = std::shared_ptr<Event>(&slot->event, [](Event*) {});  // the slot outlives every holder
  return slot;
}

CUevent EventRegistry::create(unsigned flags) {
  Slot* slot = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      // A few of the events destroyed while held may be free by now.
      constexpr std::size_t kLooks = 4;
      for (std::size_t i = 0; i < std::min(kLooks, retired_.size()); ++i) {
        Slot* retired = retired_[retired_.size() - 1 - i];
        if (retired->owner.use_count() == 1) {
          slot = retired;
          retired_.erase(retired_.end() - 1 - std::ptrdiff_t(i));
          break;
        }
      }
      if (!slot) slot = new_slot();
      if (!slot) return nullptr;
    }
    make_new(slot->event, flags);
    slot->live.store(true, std::memory_order_release);
  }
  count_created(ObjectKind::events);
  return reinterpret_cast<CUevent>(&slot->event);
}

EventRegistry::Slot* EventRegistry::slot_of(CUevent handle) const {
  const auto address = reinterpret_cast<uintptr_t>(handle);
  const std::size_t count = chunk_count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    Chunk* chunk = chunks_[i].load(std::memory_order_relaxed);
    const auto first = reinterpret_cast<uintptr_t>(&chunk->slots[0]);
    if (address < first || address - first >= sizeof(Chunk)) continue;
    Slot* slot = &chunk->slots[(address - first) / sizeof(Slot)];
    return reinterpret_cast<uintptr_t>(&slot->event) == address ? slot : nullptr;
  }
  return nullptr;
}

bool EventRegistry::destroy(CUevent handle) {
  Slot* slot = slot_of(handle);
  if (!slot) return false;
  {
    std::lock_guard lock(mutex_);
    if (!slot->live.load(std::memory_order_relaxed)) return false;
    slot->live.store(false, std::memory_order_release);
    // Only the registry holds it (no queued record or wait, no graph does): new for the next creation.
    if (slot->owner.use_count() == 1) {
      make_new(slot->event, 0);
      free_.push_back(slot);
    } else {
      retired_.push_back(slot);
    }
  }
  count_destroyed(ObjectKind::events);
  return true;
}

std::shared_ptr<Event> EventRegistry::find(CUevent handle) const {
  Slot* slot = slot_of(handle);
  if (!slot || !slot->live.load(std::memory_order_acquire)) return nullptr;
  return slot->owner;
}

}  // namespace softgpu
