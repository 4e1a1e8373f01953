#include "event.h"

#include "live_objects.h"

namespace softgpu {

EventRegistry& EventRegistry::instance() {
  static EventRegistry* registry = new EventRegistry;
  return *registry;
}

CUevent EventRegistry::create(unsigned flags) {
  auto event = std::make_shared<Event>(flags);
  Event* raw = event.get();
  {
    std::lock_guard lock(mutex_);
    events_.emplace(raw, std::move(event));
  }
  count_created(ObjectKind::events);
  return reinterpret_cast<CUevent>(raw);
}

bool EventRegistry::destroy(CUevent handle) {
  std::shared_ptr<Event> event;
  {
    std::lock_guard lock(mutex_);
    auto it = events_.find(reinterpret_cast<Event*>(handle));
    if (it == events_.end()) return false;
    event = std::move(it->second);
    events_.erase(it);
  }
  count_destroyed(ObjectKind::events);
  return true;
}

std::shared_ptr<Event> EventRegistry::find(CUevent handle) {
  std::lock_guard lock(mutex_);
  auto it = events_.find(reinterpret_cast<Event*>(handle));
  return it == events_.end() ? nullptr : it->second;
}

}  // namespace softgpu
