#include "access_checker.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <tuple>

#include "block_scheduler.h"
#include "kernel_execution.h"
#include "memory_registry.h"

namespace softgpu {

namespace {

// The checker of the blocks this CPU thread runs (static TLS: the driver is usually dlopen'ed).
__attribute__((tls_model("initial-exec"))) thread_local AccessChecker* running_checker = nullptr;

// The calling CPU thread's own stack, where a block runner's threads keep their locals.
std::pair<uintptr_t, uintptr_t> own_stack() {
  __attribute__((tls_model("initial-exec"))) thread_local std::pair<uintptr_t, uintptr_t> range{0, 0};
  if (range.second == 0) {
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t bytes = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstack(&attributes, &low, &bytes);
      pthread_attr_destroy(&attributes);
    }
    range = {uintptr_t(low), uintptr_t(low) + bytes};
  }
  return range;
}

// " at FILE:LINE (FUNCTION)": where a check was made.
struct Where {
  explicit Where(const VornCheckSite* site) {
    if (!site) text[0] = 0;
    else if (site->file) std::snprintf(text, sizeof text, " at %s:%u (%s)", site->file, site->line, site->function);
    else std::snprintf(text, sizeof text, " in %s", site->function);
  }
  const char* c_str() const { return text; }
  char text[384];
};

const char* access_kind(unsigned flags) { return flags & VORN_CHECK_WRITE ? "write" : "read"; }

// Where `address` lies against a range of `size` bytes at `base` (`what`).
void relation(char* text, std::size_t room, uintptr_t address, uint64_t bytes, uintptr_t base, uint64_t size,
              const char* what) {
  if (address >= base && address - base < size)
    std::snprintf(text, room, "%llu bytes into %s, running %llu bytes past its end",
                  (unsigned long long)(address - base), what, (unsigned long long)(address - base + bytes - size));
  else if (address >= base)
    std::snprintf(text, room, "%llu bytes past the end of %s", (unsigned long long)(address - base - size), what);
  else std::snprintf(text, room, "%llu bytes before %s", (unsigned long long)(base - address), what);
}

// The device heap's live blocks (malloc in a checked kernel), by address.
class DeviceHeap {
 public:
  static DeviceHeap& instance() {
    static DeviceHeap* heap = new DeviceHeap;  // never destroyed: blocks outlive launches
    return *heap;
  }
  void* allocate(uint64_t bytes, uint64_t alignment) {
    void* block = nullptr;
    if (posix_memalign(&block, std::max<uint64_t>(alignment, sizeof(void*)), std::max<uint64_t>(bytes, 1)) != 0)
      return nullptr;
    std::unique_lock lock(mutex_);
    blocks_[uintptr_t(block)] = bytes;
    return block;
  }
  bool release(void* block) {
    {
      std::unique_lock lock(mutex_);
      if (blocks_.erase(uintptr_t(block)) == 0) return false;
    }
    std::free(block);
    return true;
  }
  // The live block holding `address`: its start and size.
  std::optional<std::pair<uintptr_t, uint64_t>> find(uintptr_t address) const {
    std::shared_lock lock(mutex_);
    auto next = blocks_.upper_bound(address);
    if (next == blocks_.begin()) return std::nullopt;
    --next;
    if (address - next->first >= next->second) return std::nullopt;
    return *next;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<uintptr_t, uint64_t> blocks_;
};

// Races already reported: each pair of accesses (source line, read or write) once in a launch.
std::mutex reported_mutex;
std::set<std::tuple<uint64_t, const VornCheckSite*, const VornCheckSite*, bool, bool>> reported_races;

}  // namespace

void AccessChecker::begin(const KernelLaunch& launch, const VornBlock& block, const BlockScheduler* scheduler,
                          std::pair<uintptr_t, uintptr_t> loop_frames) {
  loop_frames_ = loop_frames;
  kernel_ = launch.entry->name;
  launch_serial_ = launch.serial;
  block_dim_ = launch.block;
  shared_ = uintptr_t(block.shared);
  shared_bytes_ = uintptr_t(block.dynamic_shared) - shared_ + launch.dynamic_shared_bytes;
  scheduler_ = scheduler;
  module_image_ = {0, 0};
  in_block_ = false;
  running_checker = this;
}

void AccessChecker::end() { running_checker = nullptr; }

void AccessChecker::start_block_if_new(const VornBlock& block) {
  if (in_block_ && block.index.x == block_index_.x && block.index.y == block_index_.y &&
      block.index.z == block_index_.z)
    return;
  in_block_ = true;
  block_index_ = block.index;
  if (++serial_ == 0) {  // the serials wrapped: forget every word's history
    std::fill(shadow_.begin(), shadow_.end(), ShadowWord{});
    serial_ = 1;
  }
  const std::size_t threads = std::size_t(block_dim_.x) * block_dim_.y * block_dim_.z;
  barriers_.assign(threads, 0);
  warp_syncs_.assign(threads, 0);
  barrier_sites_.clear();
  most_barriers_ = 0;
  someone_returned_ = false;
  if (shadow_.size() < (shared_bytes_ + 3) / 4) shadow_.resize((shared_bytes_ + 3) / 4);
}

VornDim3 AccessChecker::coordinates(unsigned linear) const {
  return VornDim3{linear % block_dim_.x, (linear / block_dim_.x) % block_dim_.y,
                  linear / (block_dim_.x * block_dim_.y)};
}

bool AccessChecker::on_own_stack(const VornThread& thread, uintptr_t address) const {
  if (address >= loop_frames_.first && address < loop_frames_.second) return true;
  if (scheduler_) return scheduler_->on_stack_of(thread.linear, reinterpret_cast<const void*>(address));
  const auto [low, high] = own_stack();
  return address >= low && address < high;
}

// The module's own image (its read-only data and variables that no
// allocation lists, reached through a pointer the compiler could not follow).
bool AccessChecker::in_module_image(uintptr_t address, const VornCheckSite* site) {
  if (module_image_.second == 0 && site) {
    Dl_info info{};
    if (dladdr(site, &info) == 0 || !info.dli_fname) return false;
    struct Search {
      const char* name;
      std::pair<uintptr_t, uintptr_t> range{UINTPTR_MAX, 0};
    } search{info.dli_fname};
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* data) {
          auto& s = *static_cast<Search*>(data);
          if (!object->dlpi_name || std::strcmp(object->dlpi_name, s.name) != 0) return 0;
          for (int i = 0; i < object->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = object->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD) continue;
            const uintptr_t begin = object->dlpi_addr + segment.p_vaddr;
            s.range = {std::min(s.range.first, begin), std::max(s.range.second, uintptr_t(begin + segment.p_memsz))};
          }
          return 1;
        },
        &search);
    if (search.range.second != 0) module_image_ = search.range;
  }
  return address >= module_image_.first && address < module_image_.second;
}

void AccessChecker::memory_fault(const VornThread& thread, const void* address, uint64_t bytes, unsigned flags,
                                 const VornCheckSite* site) {
  const auto a = uintptr_t(address);
  const MemoryRegistry& registry = MemoryRegistry::instance();
  char object[128], lies[320];
  const char* problem = "out-of-bounds";
  if (a >= shared_ && a < shared_ + kMaxBlockSharedBytes) {
    std::snprintf(object, sizeof object, "the block's %llu bytes of shared memory", (unsigned long long)shared_bytes_);
    relation(lies, sizeof lies, a, bytes, shared_, shared_bytes_, object);
  } else if (const auto freed = registry.freed(a); freed && !registry.find(a)) {
    problem = "invalid";
    std::snprintf(lies, sizeof lies, "%zu bytes into a %zu-byte allocation at %#zx, which was freed",
                  std::size_t(a - freed->base), freed->size, std::size_t(freed->base));
  } else if (const auto block = DeviceHeap::instance().find(a)) {
    std::snprintf(object, sizeof object, "a %llu-byte block of the device heap at %#zx",
                  (unsigned long long)block->second, std::size_t(block->first));
    relation(lies, sizeof lies, a, bytes, block->first, block->second, object);
  } else if (const auto range = registry.nearest(a)) {
    std::snprintf(object, sizeof object, "a %zu-byte allocation at %#zx", range->size, std::size_t(range->base));
    relation(lies, sizeof lies, a, bytes, range->base, range->size, object);
  } else {
    std::snprintf(lies, sizeof lies, "no allocation is live");
  }
  char text[1024];
  std::snprintf(text, sizeof text, "%s %s of %llu bytes at %p (%s)%s", problem, access_kind(flags),
                (unsigned long long)bytes, address, lies, Where(site).c_str());
  fail_checked_launch(CUDA_ERROR_ILLEGAL_ADDRESS, text, thread);
}

void AccessChecker::check_access(VornThread* thread, const void* address, uint64_t bytes, unsigned flags,
                                 const VornCheckSite* site) {
  AccessChecker& self = *running_checker;
  self.start_block_if_new(*thread->block);
  const auto a = uintptr_t(address);
  if (a - self.shared_ < self.shared_bytes_) {
    if (bytes > self.shared_bytes_ - (a - self.shared_)) self.memory_fault(*thread, address, bytes, flags, site);
    if (!(flags & VORN_CHECK_ATOMIC))
      self.shared_access(*thread, a - self.shared_, bytes, flags & VORN_CHECK_WRITE, site);
    return;
  }
  if (bytes == 0) return;
  bool starts_inside = false;
  if (self.in_allocation(a, bytes, starts_inside)) return;
  if (starts_inside) self.memory_fault(*thread, address, bytes, flags, site);
  if (self.on_own_stack(*thread, a)) return;
  if (const auto block = DeviceHeap::instance().find(a)) {
    if (bytes <= block->second - (a - block->first)) return;
    self.memory_fault(*thread, address, bytes, flags, site);
  }
  if (self.in_module_image(a, site)) return;
  self.memory_fault(*thread, address, bytes, flags, site);
}

unsigned AccessChecker::address_space(VornThread* thread, const void* address) {
  const auto a = uintptr_t(address);
  if (const auto range = MemoryRegistry::instance().find(a))
    return range->module_constant ? VORN_SPACE_CONSTANT : VORN_SPACE_GLOBAL;
  if (DeviceHeap::instance().find(a)) return VORN_SPACE_GLOBAL;
  if (running_checker && running_checker->on_own_stack(*thread, a)) return VORN_SPACE_LOCAL;
  return VORN_SPACE_NONE;
}

bool AccessChecker::in_allocation(uintptr_t address, uint64_t bytes, bool& starts_inside) {
  const MemoryRegistry& registry = MemoryRegistry::instance();
  const uint64_t removals = registry.removals();
  if (removals == found_removals_)
    for (const FoundRange& range : found_)
      if (address - range.base < range.size) {
        starts_inside = true;
        return bytes <= range.size - (address - range.base);
      }
  const auto range = registry.find(address);
  if (!range) return false;
  if (removals != found_removals_) {
    for (FoundRange& kept : found_) kept = FoundRange{};
    found_removals_ = removals;
  }
  found_[next_found_++ % std::size(found_)] = FoundRange{range->base, range->size};
  starts_inside = true;
  return bytes <= range->size - (address - range->base);
}

void AccessChecker::check_object(VornThread* thread, const void* address, int64_t offset, uint64_t bytes,
                                 unsigned flags, const VornCheckSite* site, uint64_t object_bytes) {
  char object[96], lies[256], text[1024];
  std::snprintf(object, sizeof object, "a %llu-byte %s", (unsigned long long)object_bytes,
                flags & VORN_CHECK_LOCAL ? "local variable" : "variable of the module");
  const auto a = uintptr_t(address);
  relation(lies, sizeof lies, a, bytes, a - uintptr_t(offset), object_bytes, object);
  std::snprintf(text, sizeof text, "out-of-bounds %s of %llu bytes at %p (%s)%s", access_kind(flags),
                (unsigned long long)bytes, address, lies, Where(site).c_str());
  fail_checked_launch(CUDA_ERROR_ILLEGAL_ADDRESS, text, *thread);
}

void* AccessChecker::check_malloc(VornThread*, uint64_t bytes, uint64_t alignment) {
  return DeviceHeap::instance().allocate(bytes, alignment);
}

void AccessChecker::check_free(VornThread* thread, void* pointer, const VornCheckSite* site) {
  if (!pointer || DeviceHeap::instance().release(pointer)) return;
  char text[512];
  std::snprintf(text, sizeof text, "free of %p, which no device malloc gave or which was freed before%s", pointer,
                Where(site).c_str());
  fail_checked_launch(CUDA_ERROR_ILLEGAL_ADDRESS, text, *thread);
}

void AccessChecker::check_sync(VornThread* thread, unsigned kind, const VornCheckSite* site) {
  AccessChecker& self = *running_checker;
  self.start_block_if_new(*thread->block);
  const unsigned t = thread->linear;
  char text[1024];
  if (kind == VORN_CHECK_SYNC_WARP) {
    ++self.warp_syncs_[t];
    return;
  }
  if (kind == VORN_CHECK_SYNC_EXIT) {
    const uint32_t passed = self.barriers_[t];
    if (passed < self.most_barriers_) {
      const VornDim3 other = self.coordinates(self.most_barriers_thread_);
      std::snprintf(text, sizeof text,
                    "barrier error: the thread returned%s without reaching the barrier%s that thread (%u,%u,%u) "
                    "passed",
                    Where(site).c_str(), Where(self.barrier_sites_[passed]).c_str(), other.x, other.y, other.z);
      fail_checked_launch(CUDA_ERROR_LAUNCH_FAILED, text, *thread);
    }
    if (!self.someone_returned_ || passed < self.fewest_at_return_) {
      self.someone_returned_ = true;
      self.fewest_at_return_ = passed;
      self.fewest_thread_ = t;
      self.fewest_return_site_ = site;
    }
    return;
  }
  const uint32_t passed = ++self.barriers_[t];
  if (passed > self.barrier_sites_.size()) self.barrier_sites_.push_back(site);
  if (self.barrier_sites_[passed - 1] != site) {
    std::snprintf(text, sizeof text,
                  "barrier error: the thread passed the barrier%s while others of its block passed the one%s",
                  Where(site).c_str(), Where(self.barrier_sites_[passed - 1]).c_str());
    fail_checked_launch(CUDA_ERROR_LAUNCH_FAILED, text, *thread);
  }
  if (passed > self.most_barriers_) {
    self.most_barriers_ = passed;
    self.most_barriers_thread_ = t;
  }
  if (self.someone_returned_ && self.fewest_at_return_ < passed) {
    const VornDim3 other = self.coordinates(self.fewest_thread_);
    std::snprintf(text, sizeof text,
                  "barrier error: the thread passed the barrier%s, which thread (%u,%u,%u) never reached (it "
                  "returned%s)",
                  Where(site).c_str(), other.x, other.y, other.z, Where(self.fewest_return_site_).c_str());
    fail_checked_launch(CUDA_ERROR_LAUNCH_FAILED, text, *thread);
  }
}

void AccessChecker::shared_access(const VornThread& thread, uintptr_t offset, uint64_t bytes, bool write,
                                  const VornCheckSite* site) {
  const auto t = uint16_t(thread.linear);
  const uint32_t epoch = barriers_[t];
  const auto warp_epoch = uint16_t(warp_syncs_[t]);
  const auto warp = uint8_t(t / 32);
  // Whether an access by `other` in (its epoch, its warp epoch) happened before this one.
  auto ordered = [&](uint16_t other, uint32_t other_epoch, uint16_t other_warp_epoch) {
    return other == t || epoch > other_epoch || (other / 32 == warp && int16_t(warp_epoch - other_warp_epoch) > 0);
  };
  const uintptr_t end = offset + bytes;
  for (uintptr_t w = offset / 4; w * 4 < end; ++w) {
    const uintptr_t first = std::max(offset, w * 4), last = std::min(end, w * 4 + 4);
    const auto mask = uint8_t(((1u << (last - first)) - 1) << (first - w * 4));
    ShadowWord& s = shadow_[w];
    if (s.block != serial_) s = ShadowWord{.block = serial_};
    auto byte_of = [&](uint8_t overlap) { return w * 4 + uintptr_t(__builtin_ctz(overlap)); };
    if (s.writer != kNobody && (s.write_bytes & mask) && !ordered(s.writer, s.write_epoch, s.write_warp_epoch))
      report_race(thread, byte_of(s.write_bytes & mask), write, site, s.writer, true, s.write_site);
    const bool readers_now = s.reader != kNobody && s.read_epoch == epoch;
    if (!write) {
      if (!readers_now) {
        s.reader = t;
        s.read_epoch = epoch;
        s.read_warp_epoch = warp_epoch;
        s.read_site = site;
        s.read_bytes = mask;
      } else {
        if (s.reader != t) {
          const uint8_t readers = s.reader == kSeveral ? s.readers_warp : uint8_t(s.reader / 32);
          s.readers_warp = readers == warp ? warp : kMixed;
          s.reader = kSeveral;
          if (int16_t(warp_epoch - s.read_warp_epoch) < 0) s.read_warp_epoch = warp_epoch;
        }
        s.read_bytes |= mask;
      }
      continue;
    }
    if (readers_now && (s.read_bytes & mask)) {
      const bool after_readers = s.reader == kSeveral
                                     ? s.readers_warp == warp && int16_t(warp_epoch - s.read_warp_epoch) > 0
                                     : ordered(s.reader, s.read_epoch, s.read_warp_epoch);
      if (!after_readers) report_race(thread, byte_of(s.read_bytes & mask), true, site, s.reader, false, s.read_site);
    }
    const bool same_writer = s.writer == t && s.write_epoch == epoch;
    s.write_bytes = same_writer ? uint8_t(s.write_bytes | mask) : mask;
    s.writer = t;
    s.write_epoch = epoch;
    s.write_warp_epoch = warp_epoch;
    s.write_site = site;
    s.read_bytes &= uint8_t(~mask);
    if (!s.read_bytes) s.reader = kNobody;
  }
}

void AccessChecker::report_race(const VornThread& thread, uintptr_t offset, bool write, const VornCheckSite* site,
                                uint16_t other, bool other_wrote, const VornCheckSite* other_site) {
  {
    std::lock_guard lock(reported_mutex);
    constexpr std::size_t kRemembered = 4096;  // of launches long gone, mostly
    if (reported_races.size() >= kRemembered) reported_races.clear();
    if (!reported_races.emplace(launch_serial_, site, other_site, write, other_wrote).second) return;
  }
  char other_thread[64];
  if (other == kSeveral) {
    std::snprintf(other_thread, sizeof other_thread, "other threads");
  } else {
    const VornDim3 o = coordinates(other);
    std::snprintf(other_thread, sizeof other_thread, "thread (%u,%u,%u)", o.x, o.y, o.z);
  }
  std::fprintf(stderr,
               "softgpu: kernel \"%s\", block (%u,%u,%u), thread (%u,%u,%u): race on shared memory: a %s of byte "
               "%zu%s, which %s %s%s with no barrier between them\n",
               kernel_, block_index_.x, block_index_.y, block_index_.z, thread.x, thread.y, thread.z,
               write ? "write" : "read", std::size_t(offset), Where(site).c_str(), other_thread,
               other_wrote ? "wrote" : "read", Where(other_site).c_str());
}

}  // namespace softgpu
