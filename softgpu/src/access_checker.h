#pragma once
// The checker of checked modules (vorn-kcc --check), one per runner of
// blocks: the runtime's check_access, check_object and check_sync entries.
//  - Memory: an access must lie inside a live allocation (device, managed,
//    host, a module's variables, the device heap's blocks), the block's
//    shared memory, the thread's stack or the module's own image; otherwise the launch ends with
//    CUDA_ERROR_ILLEGAL_ADDRESS and a line naming the thread, the address
//    against the nearest allocation (or a freed one) and the source line.
//  - Barriers (synccheck): every thread of a block must pass the same
//    barriers; a thread that returns while others pass a barrier it never
//    reaches, or threads at different barriers, end the launch with
//    CUDA_ERROR_LAUNCH_FAILED.
//  - Shared memory races (racecheck): each byte keeps its last writer and
//    readers with the barrier (and __syncwarp) epoch they acted in; a write
//    and another thread's read or write in one epoch are reported, once per
//    pair of source lines in a launch, and the launch goes on. Atomics are
//    not watched.
#include <cstdint>
#include <utility>
#include <vector>

#include "softgpu/kernel_abi.h"

namespace softgpu {

class BlockScheduler;
struct KernelLaunch;

class AccessChecker {
 public:
  // Makes this the checker of the calling thread for the launch's blocks
  // about to run (on `scheduler`'s fibers, or on this CPU thread's stack
  // without; `loop_frames`: where blocks run as loops keep their threads' values).
  void begin(const KernelLaunch& launch, const VornBlock& block, const BlockScheduler* scheduler,
             std::pair<uintptr_t, uintptr_t> loop_frames);
  // After them, or after their fault.
  static void end();

  static void check_access(VornThread* thread, const void* address, uint64_t bytes, unsigned flags,
                           const VornCheckSite* site);
  static void check_object(VornThread* thread, const void* address, int64_t offset, uint64_t bytes, unsigned flags,
                           const VornCheckSite* site, uint64_t object_bytes);
  static void check_sync(VornThread* thread, unsigned kind, const VornCheckSite* site);
  static void* check_malloc(VornThread* thread, uint64_t bytes, uint64_t alignment);
  static void check_free(VornThread* thread, void* pointer, const VornCheckSite* site);
  // Of every launch, checked or not: the thread's stack and frames are local,
  // a module's __constant__ variables constant, other live allocations global.
  static unsigned address_space(VornThread* thread, const void* address);

 private:
  // A word of shared memory: who wrote and read it last (which of its bytes),
  // and in which epoch. A thread's sub-word access beside another's to other
  // bytes of the word forgets the other's (a race there may go unseen, none
  // is made up).
  struct ShadowWord {
    uint32_t write_epoch = 0, read_epoch = 0;
    const VornCheckSite* write_site = nullptr;
    const VornCheckSite* read_site = nullptr;
    uint16_t block = 0;  // the block serial it belongs to; another block's is empty
    uint16_t writer = kNobody, reader = kNobody;
    uint16_t write_warp_epoch = 0, read_warp_epoch = 0;
    uint8_t write_bytes = 0, read_bytes = 0;  // masks of the word's bytes
    uint8_t readers_warp = 0;                 // with several readers: their one warp, or kMixed
  };
  static constexpr uint16_t kNobody = 0xffff, kSeveral = 0xfffe;
  static constexpr uint8_t kMixed = 0xff;
  // The live ranges found last, good while the registry removed none.
  struct FoundRange {
    uintptr_t base = 0;
    uint64_t size = 0;
  };

  void start_block_if_new(const VornBlock& block);
  [[noreturn]] void memory_fault(const VornThread& thread, const void* address, uint64_t bytes, unsigned flags,
                                 const VornCheckSite* site);
  void shared_access(const VornThread& thread, uintptr_t offset, uint64_t bytes, bool write, const VornCheckSite* site);
  // Whether [address, address + bytes) lies in a live allocation; `starts_inside`: its first byte does.
  bool in_allocation(uintptr_t address, uint64_t bytes, bool& starts_inside);
  void report_race(const VornThread& thread, uintptr_t offset, bool write, const VornCheckSite* site, uint16_t other,
                   bool other_wrote, const VornCheckSite* other_site);
  bool on_own_stack(const VornThread& thread, uintptr_t address) const;
  bool in_module_image(uintptr_t address, const VornCheckSite* site);
  VornDim3 coordinates(unsigned linear) const;

  const char* kernel_ = "";
  uint64_t launch_serial_ = 0;
  VornDim3 block_dim_{};
  uintptr_t shared_ = 0, shared_bytes_ = 0;
  const BlockScheduler* scheduler_ = nullptr;
  std::pair<uintptr_t, uintptr_t> loop_frames_{0, 0};
  std::pair<uintptr_t, uintptr_t> module_image_{0, 0};
  // The block being run and its serial (first use of a block starts a new one).
  bool in_block_ = false;
  VornDim3 block_index_{};
  uint16_t serial_ = 0;
  // Per thread of the block: barriers and warp syncs passed; returned.
  std::vector<uint32_t> barriers_, warp_syncs_;
  std::vector<const VornCheckSite*> barrier_sites_;  // the barrier each count was reached at
  uint32_t most_barriers_ = 0;
  unsigned most_barriers_thread_ = 0;
  bool someone_returned_ = false;
  uint32_t fewest_at_return_ = 0;
  unsigned fewest_thread_ = 0;
  const VornCheckSite* fewest_return_site_ = nullptr;
  std::vector<ShadowWord> shadow_;
  FoundRange found_[4];
  unsigned next_found_ = 0;
  uint64_t found_removals_ = ~uint64_t(0);
};

}  // namespace softgpu
