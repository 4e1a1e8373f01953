#include "kernel_execution.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access_checker.h"
#include "block_scheduler.h"
#include "context.h"
#include "device_printf.h"
#include "fiber.h"
#include "memory_registry.h"
#include "settings.h"

namespace softgpu {

namespace {

// What ended a kernel's thread.
enum class Fault {
  none,
  trap,
  assertion,
  unmapped,
  stack_overflow,
  arithmetic,
  illegal_instruction,
  grid_sync_outside_cooperative_launch,
  grid_abandoned,  // another block failed
  checked,         // the checker's finding (Frame::detail)
};

// Where a failing kernel jumps back to, on the pool thread's own stack.
struct Frame {
  sigjmp_buf jump;
  CUresult status = CUDA_SUCCESS;
  Fault fault = Fault::none;
  const void* fault_address = nullptr;
  bool thread_known = false;  // else found by running the block's threads again
  VornDim3 thread{};
  std::string detail;  // Fault::checked
};
// Static TLS: the driver is usually dlopen'ed, and this is set on every launch.
__attribute__((tls_model("initial-exec"))) thread_local Frame* active_frame = nullptr;
// The scheduler of the block being run on fibers, which knows the running thread.
__attribute__((tls_model("initial-exec"))) thread_local const BlockScheduler* active_scheduler = nullptr;
// The grid barrier of the cooperative launch whose block this CPU thread runs,
// and whether the block arrived at it in the grid sync under way.
__attribute__((tls_model("initial-exec"))) thread_local GridBarrier* active_grid = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool block_arrived_at_grid = false;
// Set while a faulted block's threads run again to find the one that faults: they print nothing.
__attribute__((tls_model("initial-exec"))) thread_local bool replaying = false;

[[noreturn]] void fail(CUresult status, Fault fault, const VornThread* thread) {
  Frame* frame = active_frame;
  if (!frame) std::abort();  // a runtime call outside any kernel: cannot happen
  frame->status = status;
  frame->fault = fault;
  if (thread) {
    frame->thread_known = true;
    frame->thread = VornDim3{thread->x, thread->y, thread->z};
  }
  Fiber::leave_for_jump();
  siglongjmp(frame->jump, 1);
}

// What a thread running blocks needs: the blocks' shared memory and the
// scheduler with its fibers. Kept in a pool rather than per thread: stream
// workers come and go, and nothing then stays behind in their thread-local
// storage.
// What the threads of a block run as loops keep across barriers; grows to
// the largest block's need and stays.
class LoopFrames {
 public:
  LoopFrames() = default;
  LoopFrames(const LoopFrames&) = delete;
  LoopFrames& operator=(const LoopFrames&) = delete;
  ~LoopFrames() { std::free(data_); }
  // Null when the memory cannot be had.
  void* reserve(std::size_t bytes) {
    if (bytes > bytes_ || !data_) {
      std::free(data_);
      bytes_ = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
      data_ = std::aligned_alloc(64, bytes_);
      if (!data_) bytes_ = 0;
    }
    return data_;
  }

 private:
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

struct Runner {
  std::unique_ptr<std::max_align_t[]> shared{new std::max_align_t[kMaxBlockSharedBytes / sizeof(std::max_align_t) + 1]};
  BlockScheduler scheduler;
  LoopFrames loop_frames;
  VornBlock block{};
  Frame frame;
  AccessChecker checker;  // a checked module's
};

// A signal stack for each thread that runs kernels, so that a fault on a
// fiber's stack (its guard page) can be handled; released when the thread ends.
class SignalStacks {
 public:
  static void ensure() {
    static SignalStacks* stacks = new SignalStacks;  // never destroyed: threads may still end
    if (pthread_getspecific(stacks->key_)) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) {
      pthread_setspecific(stacks->key_, &stacks->key_);  // the thread has one of its own
      return;
    }
    void* memory = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(memory, kBytes);
      return;
    }
    pthread_setspecific(stacks->key_, memory);
  }

 private:
  static constexpr std::size_t kBytes = 64 * 1024;
  SignalStacks() { pthread_key_create(&key_, &release); }
  static void release(void* memory) {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || current.ss_sp != memory) return;  // not one of ours
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kBytes);
  }
  pthread_key_t key_{};
};

class RunnerPool {
 public:
  static RunnerPool& instance() {
    static RunnerPool* pool = new RunnerPool;  // never destroyed: runners may be in use at exit
    return *pool;
  }
  std::unique_ptr<Runner> acquire() {
    // One runner waits outside the list: a stream worker's launches, one
    // after another, take and give it back without the lock.
    if (Runner* spare = spare_.exchange(nullptr, std::memory_order_acquire)) return std::unique_ptr<Runner>(spare);
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto runner = std::move(free_.back());
        free_.pop_back();
        return runner;
      }
    }
    return std::make_unique<Runner>();
  }
  void release(std::unique_ptr<Runner> runner) {
    Runner* none = nullptr;
    if (spare_.compare_exchange_strong(none, runner.get(), std::memory_order_release)) {
      (void)runner.release();
      return;
    }
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(runner));
  }

 private:
  std::atomic<Runner*> spare_{nullptr};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Runner>> free_;
};

// Holds a runner for one call.
class HeldRunner {
 public:
  HeldRunner() : runner_(RunnerPool::instance().acquire()) {}
  ~HeldRunner() { RunnerPool::instance().release(std::move(runner_)); }
  HeldRunner(const HeldRunner&) = delete;
  HeldRunner& operator=(const HeldRunner&) = delete;
  Runner& operator*() { return *runner_; }

 private:
  std::unique_ptr<Runner> runner_;
};

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous_actions[std::size(kFaultSignals)];

// A fault in a running kernel ends its launch; any other goes to the handler
// that was there before (the sanitizers', or the default that ends the process).
void on_fault(int signal, siginfo_t* info, void* context) {
  if (Frame* frame = active_frame) {
    frame->fault_address = info->si_addr;
    const VornThread* thread = active_scheduler ? &active_scheduler->running() : nullptr;
    if (signal == SIGFPE) fail(CUDA_ERROR_LAUNCH_FAILED, Fault::arithmetic, thread);
    if (signal == SIGILL) fail(CUDA_ERROR_LAUNCH_FAILED, Fault::illegal_instruction, thread);
    // An access just below the stack pointer (a push, a call, a stack probe) is the stack's end.
    const auto stack_pointer = uintptr_t(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
    const auto address = uintptr_t(info->si_addr);
    if (address + 65536 >= stack_pointer && address < stack_pointer + 4096)
      fail(CUDA_ERROR_LAUNCH_FAILED, Fault::stack_overflow, thread);
    fail(CUDA_ERROR_ILLEGAL_ADDRESS, Fault::unmapped, thread);
  }
  std::size_t which = 0;
  while (kFaultSignals[which] != signal) ++which;
  const struct sigaction& previous = previous_actions[which];
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler != SIG_DFL && previous.sa_handler) {
    previous.sa_handler(signal);
    return;
  }
  ::signal(signal, SIG_DFL);  // returning re-runs the access, which now ends the process
}

void install_fault_handler() {
  // A local static: after the first launch its test is one load, where
  // std::call_once reaches its thread-local state through the TLS resolver
  // of a dlopen'ed library on every launch.
  [[maybe_unused]] static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = &on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kFaultSignals); ++i)
      sigaction(kFaultSignals[i], &action, &previous_actions[i]);
    return true;
  }();
}

BlockScheduler* scheduler_of(VornThread* thread) { return static_cast<BlockScheduler*>(thread->block->scheduler); }

int runtime_barrier(VornThread* thread, int kind, int predicate) {
  return scheduler_of(thread)->barrier(*thread, kind, predicate);
}

uint64_t runtime_warp(VornThread* thread, int op, unsigned mask, uint64_t value, unsigned b, unsigned c) {
  // The call's return address tells the points of __activemask() apart; b is the point's rank.
  if (op == VORN_WARP_ACTIVEMASK) return scheduler_of(thread)->converged_lanes(*thread, __builtin_return_address(0), b);
  return scheduler_of(thread)->warp(*thread, op, mask, value, b, c);
}

void runtime_trap(VornThread* thread) { fail(CUDA_ERROR_LAUNCH_FAILED, Fault::trap, thread); }

void runtime_assert_fail(VornThread* thread, const char* message, const char* file, unsigned line,
                         const char* function) {
  const VornBlock& block = *thread->block;
  if (!replaying)
    std::fprintf(stderr, "%s:%u: %s: block [%u,%u,%u], thread [%u,%u,%u] Assertion `%s` failed.\n", file ? file : "?",
                 line, function ? function : "?", block.index.x, block.index.y, block.index.z, thread->x, thread->y,
                 thread->z, message ? message : "?");
  fail(CUDA_ERROR_ASSERT, Fault::assertion, thread);
}

int runtime_vprintf(VornThread*, const char* format, const char* arguments) {
  return replaying ? 0 : device_printf(format, arguments);
}

// About the time asked for, at most the device's 1 ms. On fibers the other
// threads of the block run meanwhile (their sleeps overlap, as on the
// device); alone, the thread sleeps all but the last stretch, which the
// kernel's timer slack would overshoot, and spins that.
void runtime_nanosleep(VornThread* thread, unsigned nanoseconds) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSpun = std::chrono::microseconds(80);
  const auto deadline = Clock::now() + std::chrono::nanoseconds(std::min(nanoseconds, 1000000u));
  if (BlockScheduler* scheduler = scheduler_of(thread)) {
    do scheduler->yield(*thread);
    while (Clock::now() < deadline);
    return;
  }
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    if (deadline - now > 2 * kSpun) std::this_thread::sleep_for(deadline - now - kSpun);
    else __builtin_ia32_pause();
  }
}

// A block barrier, then the first thread let go arrives for the block at the
// grid's barrier (the others wait on this CPU thread meanwhile), then a block
// barrier again.
void runtime_grid_sync(VornThread* thread) {
  if (!active_grid) fail(CUDA_ERROR_LAUNCH_FAILED, Fault::grid_sync_outside_cooperative_launch, thread);
  BlockScheduler& scheduler = *scheduler_of(thread);
  scheduler.barrier(*thread, VORN_BARRIER_PLAIN, 0);
  if (!block_arrived_at_grid) {
    block_arrived_at_grid = true;
    if (!active_grid->arrive_and_wait()) fail(CUDA_ERROR_LAUNCH_FAILED, Fault::grid_abandoned, thread);
  }
  scheduler.barrier(*thread, VORN_BARRIER_PLAIN, 0);
  block_arrived_at_grid = false;
}

const VornRuntime kRuntimeTable{&runtime_barrier,
                                &runtime_warp,
                                &runtime_trap,
                                &runtime_assert_fail,
                                &runtime_vprintf,
                                &runtime_nanosleep,
                                &runtime_grid_sync,
                                &AccessChecker::check_access,
                                &AccessChecker::check_object,
                                &AccessChecker::check_sync,
                                &AccessChecker::check_malloc,
                                &AccessChecker::check_free,
                                &AccessChecker::address_space};

}  // namespace

namespace {

// A thread's stack on a fiber: the stack limit the context sets (as on the
// device, for the kernel's own arrays) and room for the CPU's frames.
constexpr std::size_t kFiberFrameBytes = 64 * 1024;
std::size_t fiber_stack_bytes() {
  return std::max(Fiber::kStackBytes, (stack_size_limit() + 4095) / 4096 * 4096 + kFiberFrameBytes);
}

// The stack of the calling (pool) thread, where a block runner runs.
std::size_t own_stack_bytes() {
  pthread_attr_t attributes;
  std::size_t bytes = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
  }
  return bytes;
}

// Where a faulting address lies against the live allocations.
std::string relation_to_allocations(const void* address) {
  const auto a = uintptr_t(address);
  const auto range = MemoryRegistry::instance().nearest(a);
  char text[160];
  if (!range) return "no allocation is live";
  if (a - range->base < range->size)
    std::snprintf(text, sizeof text, "%zu bytes into a %zu-byte allocation at %#zx", std::size_t(a - range->base),
                  range->size, std::size_t(range->base));
  else if (a >= range->base + range->size)
    std::snprintf(text, sizeof text, "%zu bytes past the end of a %zu-byte allocation at %#zx",
                  std::size_t(a - range->base - range->size), range->size, std::size_t(range->base));
  else
    std::snprintf(text, sizeof text, "%zu bytes before a %zu-byte allocation at %#zx", std::size_t(range->base - a),
                  range->size, std::size_t(range->base));
  return text;
}

// The report's line: the kernel, its block and thread, and what happened.
std::string describe(const Frame& frame, const VornKernelEntry& entry, const VornBlock& block, bool on_fibers) {
  char where[256];
  if (frame.thread_known)
    std::snprintf(where, sizeof where, "kernel \"%s\", block (%u,%u,%u), thread (%u,%u,%u): ", entry.name,
                  block.index.x, block.index.y, block.index.z, frame.thread.x, frame.thread.y, frame.thread.z);
  else
    std::snprintf(where, sizeof where, "kernel \"%s\", block (%u,%u,%u): ", entry.name, block.index.x, block.index.y,
                  block.index.z);
  char what[320];
  switch (frame.fault) {
    case Fault::unmapped:
      std::snprintf(what, sizeof what, "illegal address %p (%s)", frame.fault_address,
                    relation_to_allocations(frame.fault_address).c_str());
      break;
    case Fault::stack_overflow:
      if (on_fibers)
        std::snprintf(what, sizeof what,
                      "stack overflow: a thread's stack is %zu KiB, CU_LIMIT_STACK_SIZE (%zu bytes, at most %zu KiB) "
                      "and 64 KiB for the CPU's frames",
                      fiber_stack_bytes() / 1024, stack_size_limit(), kMaxStackLimit / 1024);
      else
        std::snprintf(what, sizeof what, "stack overflow: the block's threads run on a %zu KiB stack",
                      own_stack_bytes() / 1024);
      break;
    case Fault::checked: return std::string(where) + frame.detail;
    case Fault::trap: std::snprintf(what, sizeof what, "trap"); break;
    case Fault::arithmetic: std::snprintf(what, sizeof what, "arithmetic exception"); break;
    case Fault::illegal_instruction: std::snprintf(what, sizeof what, "illegal instruction"); break;
    case Fault::grid_sync_outside_cooperative_launch:
      std::snprintf(what, sizeof what, "this_grid().sync() outside a cooperative launch");
      break;
    case Fault::assertion:       // the device's own message said it
    case Fault::grid_abandoned:  // the failing block's report says why
    case Fault::none: return "";
  }
  return std::string(where) + what;
}

// The jump out of a fault's handler keeps the signal mask the handler ran
// with; a handler that blocks its signal (ThreadSanitizer's wrapper does,
// whatever SA_NODEFER says) would leave the next fault on this thread
// blocked, which ends the process. Only on the fault's path: one call.
void unblock_fault_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : kFaultSignals) sigaddset(&signals, signal);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// Runs one thread of a block alone; true when it faults.
bool thread_faults(const VornKernelEntry& entry, void* const* params, VornThread& thread) {
  Frame frame;
  if (sigsetjmp(frame.jump, 0) != 0) {
    active_frame = nullptr;
    unblock_fault_signals();
    return true;
  }
  active_frame = &frame;
  entry.run_thread(params, &thread);
  active_frame = nullptr;
  return false;
}

// A block runner keeps the running thread in registers: the faulted block's
// threads run again one by one (printing nothing) until one faults. The
// launch has failed, so what they write again no longer matters.
void find_faulting_thread(const VornKernelEntry& entry, void* const* params, VornBlock& block, Frame& frame) {
  replaying = true;
  const VornDim3 dim = block.block_dim;
  unsigned linear = 0;
  for (unsigned z = 0; z < dim.z; ++z)
    for (unsigned y = 0; y < dim.y; ++y)
      for (unsigned x = 0; x < dim.x; ++x, ++linear) {
        VornThread thread{x, y, z, linear, &block, 0, 0};
        if (thread_faults(entry, params, thread)) {
          frame.thread_known = true;
          frame.thread = VornDim3{x, y, z};
          replaying = false;
          return;
        }
      }
  replaying = false;
}

// A block run as loops keeps no thread of its own: the faulted block runs
// again on fibers (printing nothing), whose scheduler knows the thread that
// faults.
void find_faulting_thread_on_fibers(const VornKernelEntry& entry, void* const* params, VornBlock& block,
                                    BlockScheduler& scheduler, Frame& frame) {
  replaying = true;
  Frame replay;
  block.scheduler = &scheduler;
  if (sigsetjmp(replay.jump, 0) == 0) {
    active_frame = &replay;
    active_scheduler = &scheduler;
    scheduler.run(entry.run_thread, params, block, fiber_stack_bytes());
  } else {
    unblock_fault_signals();
    if (replay.thread_known) {
      frame.thread_known = true;
      frame.thread = replay.thread;
    }
  }
  active_frame = nullptr;
  active_scheduler = nullptr;
  block.scheduler = nullptr;
  replaying = false;
}

}  // namespace

void fail_checked_launch(CUresult status, const char* what, const VornThread& thread) {
  if (active_frame) active_frame->detail = what;
  fail(status, Fault::checked, &thread);
}

bool GridBarrier::arrive_and_wait() {
  std::unique_lock lock(mutex_);
  if (failed_) return false;
  if (++arrived_ == expected_) {
    arrived_ = 0;
    ++generation_;
    released_.notify_all();
    return true;
  }
  const uint64_t generation = generation_;
  released_.wait(lock, [&] { return generation_ != generation || failed_; });
  return !failed_;
}

void GridBarrier::leave(bool failed) {
  std::lock_guard lock(mutex_);
  --expected_;
  failed_ |= failed;
  if (failed_ || (arrived_ > 0 && arrived_ == expected_)) {
    arrived_ = 0;
    ++generation_;
    released_.notify_all();
  }
}

CUresult run_kernel_blocks(const KernelLaunch& launch, uint64_t first, uint64_t end, std::string& report) {
  install_fault_handler();
  SignalStacks::ensure();
  HeldRunner held;
  Runner& state = *held;
  const VornKernelEntry& entry = *launch.entry;
  // In the runner, not on this stack: the fault's jump back reads what the kernel left.
  VornBlock& block = state.block;
  block = VornBlock{};
  block.block_dim = launch.block;
  block.grid_dim = launch.grid;
  block.shared = reinterpret_cast<char*>(state.shared.get());
  block.dynamic_shared = block.shared + entry.static_shared_bytes;
  block.runtime = &kRuntimeTable;
  // What a thread keeps beyond a fiber's room for the kernel meets the same
  // stack overflow there as on the device.
  const bool without_fibers = !entry.run_blocks && !Settings::instance().fibers_only.load() &&
                              entry.loop_thread_bytes + kFiberFrameBytes <= fiber_stack_bytes();
  const bool as_loops = without_fibers && entry.run_loops;
  const bool by_regions = without_fibers && !entry.run_loops && entry.run_regions;
  const bool on_fibers = !entry.run_blocks && !as_loops && !by_regions;
  block.scheduler = on_fibers ? &state.scheduler : nullptr;
  const std::size_t stack_bytes = on_fibers ? fiber_stack_bytes() : 0;
  void* loop_frames = nullptr;
  const std::size_t loop_frame_bytes =
      as_loops || by_regions ? entry.loop_frame_bytes * launch.block.x * launch.block.y * launch.block.z : 0;
  if (as_loops || by_regions) {
    loop_frames = state.loop_frames.reserve(loop_frame_bytes);
    if (!loop_frames) return CUDA_ERROR_OUT_OF_MEMORY;
  }
  active_grid = launch.grid_barrier;
  block_arrived_at_grid = false;

  Frame& frame = state.frame;
  frame = Frame{};
  state.checker.begin(launch, block, on_fibers ? &state.scheduler : nullptr,
                      {uintptr_t(loop_frames), uintptr_t(loop_frames) + loop_frame_bytes});
  if (sigsetjmp(frame.jump, 0) != 0) {
    active_frame = nullptr;
    active_scheduler = nullptr;
    unblock_fault_signals();
    if (!frame.thread_known && frame.fault != Fault::assertion && entry.run_blocks)
      find_faulting_thread(entry, launch.params, block, frame);
    if (!frame.thread_known && frame.fault != Fault::assertion && as_loops)
      find_faulting_thread_on_fibers(entry, launch.params, block, state.scheduler, frame);
    AccessChecker::end();
    report = describe(frame, entry, block, on_fibers);
    return frame.status;
  }
  active_frame = &frame;
  if (entry.run_blocks) {
    entry.run_blocks(launch.params, &block, first, end);
  } else if (as_loops) {
    entry.run_loops(launch.params, &block, first, end, loop_frames);
  } else {
    active_scheduler = &state.scheduler;
    for (uint64_t linear = first; linear < end; ++linear) {
      block.index = VornDim3{unsigned(linear % launch.grid.x), unsigned((linear / launch.grid.x) % launch.grid.y),
                             unsigned(linear / (uint64_t(launch.grid.x) * launch.grid.y))};
      const bool finished = by_regions
                                ? state.scheduler.run_regions(entry.run_regions, launch.params, block, loop_frames)
                                : state.scheduler.run(entry.run_thread, launch.params, block, stack_bytes);
      if (!finished) {
        active_frame = nullptr;
        active_scheduler = nullptr;
        char text[256];
        std::snprintf(text, sizeof text,
                      "kernel \"%s\": the threads of block (%u,%u,%u) wait at barriers or warp operations that not all "
                      "of them reach",
                      entry.name, block.index.x, block.index.y, block.index.z);
        report = text;
        AccessChecker::end();
        return CUDA_ERROR_LAUNCH_FAILED;
      }
    }
    active_scheduler = nullptr;
  }
  active_frame = nullptr;
  AccessChecker::end();
  return CUDA_SUCCESS;
}

}  // namespace softgpu
