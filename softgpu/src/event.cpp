#include "event.h"

#include "live_objects.h"

namespace softgpu {

EventRegistry& EventRegistry::instance() {
  static EventRegistry* registry = new EventRegistry;
  return *registry;
}

CUevent EventRegistry::create(unsigned flags) {
  Event* raw = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      EventMap::node_type node = std::move(spare_.back());
      spare_.pop_back();
      raw = node.key();
      raw->flags = flags;
      events_.insert(std::move(node));
    }
  }
  if (!raw) {
    auto event = std::make_shared<Event>(flags);
    raw = event.get();
    std::lock_guard lock(mutex_);
    events_.emplace(raw, std::move(event));
  }
  count_created(ObjectKind::events);
  return reinterpret_cast<CUevent>(raw);
}

bool EventRegistry::destroy(CUevent handle) {
  EventMap::node_type node;
  {
    std::lock_guard lock(mutex_);
    auto it = events_.find(reinterpret_cast<Event*>(handle));
    if (it == events_.end()) return false;
    node = events_.extract(it);
    // Only the registry holds it (no queued record or wait does): as new for the next creation.
    constexpr std::size_t kSpareEvents = 64;
    if (node.mapped().use_count() == 1 && spare_.size() < kSpareEvents) {
      Event& event = *node.mapped();
      event.recorded = false;
      event.point = StreamPoint{};
      event.reached_at.reset();
      event.captured.reset();
      spare_.push_back(std::move(node));
    }
  }
  count_destroyed(ObjectKind::events);
  return true;  // a node not kept releases its event here, outside the lock
}

std::shared_ptr<Event> EventRegistry::find(CUevent handle) {
  std::lock_guard lock(mutex_);
  auto it = events_.find(reinterpret_cast<Event*>(handle));
  return it == events_.end() ? nullptr : it->second;
}

}  // namespace softgpu
