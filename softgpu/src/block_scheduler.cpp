#include "block_scheduler.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace softgpu {

void BlockScheduler::start(VornBlock& block) {
  const VornDim3 dim = block.block_dim;
  const unsigned threads = dim.x * dim.y * dim.z;
  slots_.resize(threads);
  warps_.assign((threads + 31) / 32, Warp{});
  unsigned linear = 0;
  for (unsigned z = 0; z < dim.z; ++z)
    for (unsigned y = 0; y < dim.y; ++y)
      for (unsigned x = 0; x < dim.x; ++x, ++linear) {
        slots_[linear] = Slot{VornThread{x, y, z, linear, &block, 0, 0}, State::ready, 0, 0, 0, 0, 0, 0, 0, 0};
        warps_[linear / 32].running |= 1u << (linear % 32);
      }
  running_ = threads;
  barrier_arrived_ = 0;
  barrier_count_ = 0;
}

bool BlockScheduler::run(VornThreadRunner runner, void* const* params, VornBlock& block, std::size_t stack_bytes) {
  runner_ = runner;
  params_ = params;
  start(block);
  const unsigned threads = unsigned(slots_.size());
  if (!fibers_.empty() && fibers_.front()->stack_bytes() != stack_bytes) fibers_.clear();
  while (fibers_.size() < threads) fibers_.push_back(std::make_unique<Fiber>(stack_bytes));
  for (unsigned i = 0; i < threads; ++i) fibers_[i]->prepare(&BlockScheduler::thread_main, this);
  while (running_ > 0) {
    bool progress = false;
    for (unsigned i = 0; i < threads; ++i) {
      if (slots_[i].state != State::ready) continue;
      current_ = i;
      fibers_[i]->resume();
      progress = true;
    }
    if (!progress) return false;
  }
  return true;
}

bool BlockScheduler::run_regions(VornRegionRunner runner, void* const* params, VornBlock& block, void* frames) {
  start(block);
  const unsigned threads = unsigned(slots_.size());
  resume_.assign(threads, 0);
  while (running_ > 0) {
    bool progress = false;
    for (unsigned i = 0; i < threads; ++i) {
      Slot& slot = slots_[i];
      if (slot.state != State::ready) continue;
      current_ = i;
      progress = true;
      // A thread its own arrival lets go runs on, as on its fiber.
      do {
        VornWait wait{};
        const uint32_t code = runner(params, &slot.thread, frames, threads, resume_[i], slot.result, &wait);
        resume_[i] = code & VORN_REGION_WAIT_MASK;
        if (resume_[i] == 0) {
          end(slot);
        } else if (code & VORN_REGION_WARP) {
          arrive_at_warp(slot, wait.op, wait.mask, wait.value, wait.b, wait.c);
        } else {
          arrive_at_barrier(slot, int((code >> VORN_REGION_KIND_SHIFT) & 3), int((code >> VORN_REGION_VOTE_SHIFT) & 1));
        }
      } while (slot.state == State::ready);
    }
    if (!progress) return false;
  }
  // A metered kernel's charges reach the module's totals once for the block.
  VornThread charges{0, 0, 0, 0, &block, 0, 0};
  for (const Slot& slot : slots_) {
    charges.fuel += slot.thread.fuel;
    charges.signature ^= slot.thread.signature;
  }
  if (charges.fuel || charges.signature) runner(params, &charges, frames, threads, VORN_REGION_ADD_CHARGES, 0, nullptr);
  return true;
}

void BlockScheduler::thread_main(void* argument) {
  auto* self = static_cast<BlockScheduler*>(argument);
  Slot& slot = self->slots_[self->current_];
  self->runner_(self->params_, &slot.thread);
  self->end(slot);
  self->fibers_[slot.thread.linear]->finish();
}

void BlockScheduler::end(Slot& slot) {
  slot.state = State::done;
  --running_;
  const unsigned warp = slot.thread.linear / 32;
  warps_[warp].running &= ~(1u << (slot.thread.linear % 32));
  // Those waiting no longer wait for this thread.
  if (barrier_arrived_ > 0 && barrier_arrived_ == running_) release_barrier();
  if (warps_[warp].arrived) release_warp(warp);
  release_converged(warp);
}

void BlockScheduler::wait(Slot& slot) {
  while (slot.state != State::ready) fibers_[slot.thread.linear]->suspend();
}

void BlockScheduler::yield(VornThread& thread) {
  if (running_ <= 1) return;
  const unsigned warp = thread.linear / 32;
  const uint32_t lane = 1u << (thread.linear % 32);
  warps_[warp].sleeping |= lane;
  release_converged(warp);
  fibers_[thread.linear]->suspend();
  warps_[warp].sleeping &= ~lane;
}

int BlockScheduler::barrier(VornThread& thread, int kind, int predicate) {
  Slot& slot = slot_of(thread);
  arrive_at_barrier(slot, kind, predicate);
  wait(slot);
  return int(slot.result);
}

void BlockScheduler::arrive_at_barrier(Slot& slot, int kind, int predicate) {
  const VornThread& thread = slot.thread;
  barrier_kind_ = kind;
  if (predicate != 0) ++barrier_count_;
  slot.state = State::at_barrier;
  const unsigned warp = thread.linear / 32;
  warps_[warp].at_barrier |= 1u << (thread.linear % 32);
  if (++barrier_arrived_ == running_) release_barrier();
  else release_converged(warp);
}

void BlockScheduler::release_barrier() {
  const unsigned arrived = barrier_arrived_;
  uint64_t result = 0;
  switch (barrier_kind_) {
    case VORN_BARRIER_COUNT: result = barrier_count_; break;
    case VORN_BARRIER_AND: result = barrier_count_ == arrived; break;
    case VORN_BARRIER_OR: result = barrier_count_ > 0; break;
    default: break;
  }
  for (Slot& slot : slots_)
    if (slot.state == State::at_barrier) {
      slot.state = State::ready;
      slot.result = result;
    }
  for (Warp& w : warps_) w.at_barrier = 0;
  barrier_arrived_ = 0;
  barrier_count_ = 0;
}

uint64_t BlockScheduler::warp(VornThread& thread, int op, unsigned mask, uint64_t value, unsigned b, unsigned c) {
  Slot& slot = slot_of(thread);
  arrive_at_warp(slot, op, mask, value, b, c);
  wait(slot);
  return slot.result;
}

void BlockScheduler::arrive_at_warp(Slot& slot, int op, unsigned mask, uint64_t value, unsigned b, unsigned c) {
  const VornThread& thread = slot.thread;
  const unsigned warp = thread.linear / 32;
  slot.op = op;
  slot.mask = mask | (1u << (thread.linear % 32));
  slot.value = value;
  slot.b = b;
  slot.c = c;
  slot.state = State::at_warp;
  warps_[warp].arrived |= 1u << (thread.linear % 32);
  warps_[warp].all_wait_for &= slot.mask;
  release_warp(warp);
  release_converged(warp);
}

unsigned BlockScheduler::converged_lanes(VornThread& thread, const void* point, unsigned rank) {
  const unsigned warp = thread.linear / 32;
  Slot& slot = slot_of(thread);
  slot.point = uintptr_t(point);
  slot.rank = rank;
  slot.state = State::converging;
  warps_[warp].converging |= 1u << (thread.linear % 32);
  release_converged(warp);
  wait(slot);
  return unsigned(slot.result);
}

// Once every running lane of the warp waits, lets go the lanes that asked
// for the converged set at the earliest point (lowest rank, then address).
void BlockScheduler::release_converged(unsigned warp) {
  Warp& w = warps_[warp];
  if (!w.converging || (w.running & ~(w.arrived | w.converging | w.at_barrier | w.sleeping))) return;
  const Slot* earliest = nullptr;
  for (uint32_t lanes = w.converging; lanes; lanes &= lanes - 1) {
    const Slot& slot = slots_[warp * 32 + unsigned(std::countr_zero(lanes))];
    if (!earliest || std::pair(slot.rank, slot.point) < std::pair(earliest->rank, earliest->point)) earliest = &slot;
  }
  const uintptr_t point = earliest->point;
  uint32_t together = 0;
  for (uint32_t lanes = w.converging; lanes; lanes &= lanes - 1) {
    const unsigned lane = unsigned(std::countr_zero(lanes));
    if (slots_[warp * 32 + lane].point == point) together |= 1u << lane;
  }
  for (uint32_t lanes = together; lanes; lanes &= lanes - 1) {
    Slot& slot = slots_[warp * 32 + unsigned(std::countr_zero(lanes))];
    slot.result = together;
    slot.state = State::ready;
  }
  w.converging &= ~together;
}

// Lets go every waiting lane whose running mask lanes have all arrived.
void BlockScheduler::release_warp(unsigned warp) {
  Warp& w = warps_[warp];
  const uint32_t arrived = w.arrived;
  // Every lane arrived still waits for one that runs on: none goes (the
  // usual case while a full warp gathers, checked without a loop).
  if (w.all_wait_for & w.running & ~arrived) return;
  uint32_t released = 0;
  for (uint32_t lanes = arrived; lanes; lanes &= lanes - 1) {
    const unsigned lane = unsigned(std::countr_zero(lanes));
    const Slot& slot = slots_[warp * 32 + lane];
    if ((slot.mask & w.running & ~arrived) == 0) released |= 1u << lane;
  }
  if (!released) return;
  for (uint32_t lanes = released; lanes; lanes &= lanes - 1) {
    Slot& slot = slots_[warp * 32 + unsigned(std::countr_zero(lanes))];
    slot.result = warp_result(slot, warp, arrived);
  }
  for (uint32_t lanes = released; lanes; lanes &= lanes - 1)
    slots_[warp * 32 + unsigned(std::countr_zero(lanes))].state = State::ready;
  w.arrived &= ~released;
  w.all_wait_for = ~0u;
  for (uint32_t lanes = w.arrived; lanes; lanes &= lanes - 1)
    w.all_wait_for &= slots_[warp * 32 + unsigned(std::countr_zero(lanes))].mask;
}

// One lane's answer from the values of the lanes that arrived with it.
uint64_t BlockScheduler::warp_result(const Slot& slot, unsigned warp, uint32_t arrived) const {
  const unsigned lane = slot.thread.linear % 32;
  const uint32_t members = slot.mask & arrived;
  auto value_of = [&](unsigned l) { return slots_[warp * 32 + l].value; };
  auto each = [&](auto f) {
    for (uint32_t lanes = members; lanes; lanes &= lanes - 1) f(unsigned(std::countr_zero(lanes)));
  };
  switch (slot.op) {
    case VORN_WARP_SHFL_IDX:
    case VORN_WARP_SHFL_UP:
    case VORN_WARP_SHFL_DOWN:
    case VORN_WARP_SHFL_BFLY: {
      // The shfl.sync rules: c packs the clamp (bits 0-4) and the segment mask (bits 8-12).
      const unsigned clamp = slot.c & 31, segment = (slot.c >> 8) & 31, b = slot.b & 31;
      const unsigned max_lane = (lane & segment) | (clamp & ~segment), min_lane = lane & segment;
      int source = 0;
      bool in_range = false;
      switch (slot.op) {
        case VORN_WARP_SHFL_IDX:
          source = int(min_lane | (b & ~segment));
          in_range = unsigned(source) <= max_lane;
          break;
        case VORN_WARP_SHFL_UP:
          source = int(lane) - int(b);
          in_range = source >= int(max_lane);
          break;
        case VORN_WARP_SHFL_DOWN:
          source = int(lane + b);
          in_range = source <= int(max_lane);
          break;
        default:
          source = int(lane ^ b);
          in_range = source <= int(max_lane);
          break;
      }
      if (!in_range || source < 0 || source > 31 || !(arrived & (1u << source))) source = int(lane);
      return value_of(unsigned(source)) & 0xffffffffu;
    }
    case VORN_WARP_VOTE_ALL: {
      bool all = true;
      each([&](unsigned l) { all &= value_of(l) != 0; });
      return all;
    }
    case VORN_WARP_VOTE_ANY: {
      bool any = false;
      each([&](unsigned l) { any |= value_of(l) != 0; });
      return any;
    }
    case VORN_WARP_VOTE_UNI: {
      bool same = true;
      each([&](unsigned l) { same &= (value_of(l) != 0) == (slot.value != 0); });
      return same;
    }
    case VORN_WARP_BALLOT: {
      uint64_t bits = 0;
      each([&](unsigned l) {
        if (value_of(l)) bits |= 1u << l;
      });
      return bits;
    }
    case VORN_WARP_SYNC: return 0;
    case VORN_WARP_MATCH_ANY: {
      uint64_t bits = 0;
      each([&](unsigned l) {
        if (value_of(l) == slot.value) bits |= 1u << l;
      });
      return bits;
    }
    case VORN_WARP_MATCH_ALL: {
      bool same = true;
      each([&](unsigned l) { same &= value_of(l) == slot.value; });
      return same ? members : 0;
    }
    default: break;
  }
  // Reductions over 32-bit values.
  uint32_t u = uint32_t(slot.value);
  int32_t s = int32_t(u);
  bool first = true;
  each([&](unsigned l) {
    const uint32_t v = uint32_t(value_of(l));
    if (first) {
      u = v;
      s = int32_t(v);
      first = false;
      return;
    }
    switch (slot.op) {
      case VORN_WARP_REDUCE_ADD: u += v; break;
      case VORN_WARP_REDUCE_MIN: s = std::min(s, int32_t(v)); break;
      case VORN_WARP_REDUCE_MAX: s = std::max(s, int32_t(v)); break;
      case VORN_WARP_REDUCE_UMIN: u = std::min(u, v); break;
      case VORN_WARP_REDUCE_UMAX: u = std::max(u, v); break;
      case VORN_WARP_REDUCE_AND: u &= v; break;
      case VORN_WARP_REDUCE_OR: u |= v; break;
      case VORN_WARP_REDUCE_XOR: u ^= v; break;
      default: break;
    }
  });
  if (slot.op == VORN_WARP_REDUCE_MIN || slot.op == VORN_WARP_REDUCE_MAX) return uint32_t(s);
  return u;
}

}  // namespace softgpu
