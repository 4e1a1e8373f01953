#pragma once
// The live objects of one kind, each known to callers by an opaque handle (its
// address): handles are checked here before anything is dereferenced.
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "live_objects.h"

namespace softgpu {

template <typename Object, typename Handle>
class HandleRegistry {
 public:
  HandleRegistry() = default;
  // The registry's objects are counted as `counted` (live_objects.h).
  explicit HandleRegistry(ObjectKind counted) : counted_(counted) {}

  Handle add(std::unique_ptr<Object> object) {
    Object* raw = object.get();
    std::lock_guard lock(mutex_);
    live_.emplace(raw, std::move(object));
    if (counted_) count_created(*counted_);
    return reinterpret_cast<Handle>(raw);
  }

  // Runs `use` on the object `handle` names, under the registry's lock; false when it names none.
  template <typename Use>
  bool with(Handle handle, Use&& use) {
    std::lock_guard lock(mutex_);
    auto found = live_.find(reinterpret_cast<Object*>(handle));
    if (found == live_.end()) return false;
    use(*found->second);
    return true;
  }

  // The first live object `match` accepts, as its handle, or null.
  template <typename Match>
  Handle find_if(Match&& match) {
    std::lock_guard lock(mutex_);
    for (auto& [raw, object] : live_)
      if (match(*object)) return reinterpret_cast<Handle>(raw);
    return nullptr;
  }

  // Takes the object out; null when `handle` names none.
  std::unique_ptr<Object> remove(Handle handle) {
    return remove(handle, [](Object&) {});
  }
  // The same, running `last_use` on the object under the lock first, so
  // what it undoes is undone before anyone can see the handle gone.
  template <typename Use>
  std::unique_ptr<Object> remove(Handle handle, Use&& last_use) {
    std::lock_guard lock(mutex_);
    auto found = live_.find(reinterpret_cast<Object*>(handle));
    if (found == live_.end()) return nullptr;
    last_use(*found->second);
    std::unique_ptr<Object> object = std::move(found->second);
    live_.erase(found);
    if (counted_) count_destroyed(*counted_);
    return object;
  }

 private:
  std::optional<ObjectKind> counted_;
  std::mutex mutex_;
  std::unordered_map<Object*, std::unique_ptr<Object>> live_;
};

}  // namespace softgpu
