#pragma once
// Runs the threads of one block as fibers, each until it waits for others
// (a barrier, a warp operation) or ends, round after round. A barrier lets its
// threads go when every thread still running has reached it; a warp operation
// when every lane of its mask that is still running has reached one. When no
// thread can go on, the block is stuck: reported, never hung.
//
// __activemask() asks which lanes run together at one point, as a GPU's
// converged execution gives them. A lane that asks waits until every lane of
// its warp still running waits too (at a barrier, a warp operation, the same
// question or in __nanosleep); then the lanes asking at the earliest point go
// on together, with their set as the answer, and the others ask again once
// the warp waits anew. Earliest is the lowest rank the kernel lowering gave
// the point (a converged warp's order: a loop's rounds before what follows
// the loop); the call's return address tells points apart. Lanes that
// branched elsewhere and reached a later point are not in the set: they wait
// there, as at the GPU's point of reconvergence (the lowering adds such a
// point at the end of each round of a loop that asks). A lane that spins on
// memory another lane of its warp is to write after such a point, without
// waiting anywhere, never lets it come (on fibers a thread runs until it
// waits); a lane in __nanosleep counts as elsewhere, so a spin that sleeps
// holds no one back.
#include <cstdint>
#include <memory>
#include <vector>

#include "fiber.h"
#include "softgpu/kernel_abi.h"

namespace softgpu {

class BlockScheduler {
 public:
  // Runs every thread of `block` (its index, dims and shared memory set) to
  // its end. False when the threads got stuck waiting for each other.
  // Each thread has a stack of `stack_bytes`.
  bool run(VornThreadRunner runner, void* const* params, VornBlock& block, std::size_t stack_bytes);
  // The same rounds and releases without fibers: each thread runs from one
  // wait to the next through the kernel's region runner, on this stack,
  // what it keeps across waits in `frames`.
  bool run_regions(VornRegionRunner runner, void* const* params, VornBlock& block, void* frames);
  // The thread running now (or last), for a fault's report.
  const VornThread& running() const { return slots_[current_].thread; }
  // Whether `address` lies on the stack of the block's thread `linear`.
  bool on_stack_of(unsigned linear, const void* address) const { return fibers_[linear]->contains(address); }

  int barrier(VornThread& thread, int kind, int predicate);
  uint64_t warp(VornThread& thread, int op, unsigned mask, uint64_t value, unsigned b, unsigned c);
  // __activemask() called from `point` (the call's return address), ranked `rank`.
  unsigned converged_lanes(VornThread& thread, const void* point, unsigned rank);
  // Lets the other threads run (a thread that sleeps or spins).
  void yield(VornThread& thread);

 private:
  enum class State : uint8_t { ready, at_barrier, at_warp, converging, done };
  struct Slot {
    VornThread thread;
    State state;
    uint64_t result;
    int op;
    unsigned mask, b, c;
    uint64_t value;
    uintptr_t point;  // where a converging lane asks
    unsigned rank;    // and that point's place in the kernel's order
  };
  struct Warp {
    uint32_t arrived = 0;         // at a warp operation
    uint32_t all_wait_for = ~0u;  // lanes in the mask of every lane arrived
    uint32_t converging = 0;      // at __activemask()
    uint32_t at_barrier = 0;
    uint32_t sleeping = 0;  // in __nanosleep: elsewhere for a converging lane
    uint32_t running = 0;   // lanes that exist and have not ended
  };

  static void thread_main(void* scheduler);
  void start(VornBlock& block);
  // Book-keeping of a thread that arrives at a wait, or ends.
  void arrive_at_barrier(Slot& slot, int kind, int predicate);
  void arrive_at_warp(Slot& slot, int op, unsigned mask, uint64_t value, unsigned b, unsigned c);
  void end(Slot& slot);
  Slot& slot_of(VornThread& thread) { return slots_[thread.linear]; }
  void wait(Slot& slot);
  void release_barrier();
  void release_warp(unsigned warp);
  void release_converged(unsigned warp);
  uint64_t warp_result(const Slot& slot, unsigned warp, uint32_t arrived) const;

  VornThreadRunner runner_ = nullptr;
  void* const* params_ = nullptr;
  std::vector<Slot> slots_;
  std::vector<uint32_t> resume_;                // by regions: where each thread goes on
  std::vector<std::unique_ptr<Fiber>> fibers_;  // kept for the next blocks
  std::vector<Warp> warps_;
  unsigned running_ = 0;
  unsigned current_ = 0;
  unsigned barrier_arrived_ = 0;
  int barrier_kind_ = 0;
  unsigned barrier_count_ = 0;
};

}  // namespace softgpu
