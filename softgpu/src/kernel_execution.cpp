#include "kernel_execution.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "block_scheduler.h"
#include "device_printf.h"
#include "fiber.h"

namespace softgpu {

namespace {

// Where a failing kernel jumps back to, on the pool thread's own stack.
struct Frame {
  sigjmp_buf jump;
  CUresult status = CUDA_SUCCESS;
  const void* fault_address = nullptr;
};
// Static TLS: the driver is usually dlopen'ed, and this is set on every launch.
__attribute__((tls_model("initial-exec"))) thread_local Frame* active_frame = nullptr;

[[noreturn]] void fail(CUresult status) {
  Frame* frame = active_frame;
  if (!frame) std::abort();  // a runtime call outside any kernel: cannot happen
  frame->status = status;
  Fiber::leave_for_jump();
  siglongjmp(frame->jump, 1);
}

// What a thread running blocks needs: the blocks' shared memory and the
// scheduler with its fibers. Kept in a pool rather than per thread: stream
// workers come and go, and nothing then stays behind in their thread-local
// storage.
struct Runner {
  std::unique_ptr<std::max_align_t[]> shared{new std::max_align_t[kMaxBlockSharedBytes / sizeof(std::max_align_t) + 1]};
  BlockScheduler scheduler;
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

struct sigaction previous_segv, previous_bus;

// A fault in a running kernel ends its launch; any other goes to the handler
// that was there before (the sanitizers', or the default that ends the process).
void on_fault(int signal, siginfo_t* info, void* context) {
  if (Frame* frame = active_frame) {
    frame->fault_address = info->si_addr;
    fail(CUDA_ERROR_ILLEGAL_ADDRESS);
  }
  const struct sigaction& previous = signal == SIGSEGV ? previous_segv : previous_bus;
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
    sigaction(SIGSEGV, &action, &previous_segv);
    sigaction(SIGBUS, &action, &previous_bus);
    return true;
  }();
}

BlockScheduler* scheduler_of(VornThread* thread) { return static_cast<BlockScheduler*>(thread->block->scheduler); }

int runtime_barrier(VornThread* thread, int kind, int predicate) {
  return scheduler_of(thread)->barrier(*thread, kind, predicate);
}

uint64_t runtime_warp(VornThread* thread, int op, unsigned mask, uint64_t value, unsigned b, unsigned c) {
  return scheduler_of(thread)->warp(*thread, op, mask, value, b, c);
}

void runtime_trap(VornThread* thread) {
  const VornBlock& block = *thread->block;
  std::fprintf(stderr, "softgpu: trap in block (%u,%u,%u), thread (%u,%u,%u)\n", block.index.x, block.index.y,
               block.index.z, thread->x, thread->y, thread->z);
  fail(CUDA_ERROR_LAUNCH_FAILED);
}

void runtime_assert_fail(VornThread* thread, const char* message, const char* file, unsigned line,
                         const char* function) {
  const VornBlock& block = *thread->block;
  std::fprintf(stderr, "%s:%u: %s: block [%u,%u,%u], thread [%u,%u,%u] Assertion `%s` failed.\n", file ? file : "?",
               line, function ? function : "?", block.index.x, block.index.y, block.index.z, thread->x, thread->y,
               thread->z, message ? message : "?");
  fail(CUDA_ERROR_ASSERT);
}

int runtime_vprintf(VornThread*, const char* format, const char* arguments) { return device_printf(format, arguments); }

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

const VornRuntime kRuntimeTable{&runtime_barrier,     &runtime_warp,    &runtime_trap,
                                &runtime_assert_fail, &runtime_vprintf, &runtime_nanosleep};

}  // namespace

CUresult run_kernel_blocks(const KernelLaunch& launch, uint64_t first, uint64_t end) {
  install_fault_handler();
  SignalStacks::ensure();
  HeldRunner held;
  Runner& state = *held;
  const VornKernelEntry& entry = *launch.entry;
  VornBlock block{};
  block.block_dim = launch.block;
  block.grid_dim = launch.grid;
  block.shared = reinterpret_cast<char*>(state.shared.get());
  block.dynamic_shared = block.shared + entry.static_shared_bytes;
  block.runtime = &kRuntimeTable;
  block.scheduler = entry.run_blocks ? nullptr : &state.scheduler;

  Frame frame;
  if (sigsetjmp(frame.jump, 0) != 0) {
    active_frame = nullptr;
    if (frame.status == CUDA_ERROR_ILLEGAL_ADDRESS)
      std::fprintf(stderr, "softgpu: kernel \"%s\" accessed unmapped memory at %p (block (%u,%u,%u))\n", entry.name,
                   frame.fault_address, block.index.x, block.index.y, block.index.z);
    return frame.status;
  }
  active_frame = &frame;
  if (entry.run_blocks) {
    entry.run_blocks(launch.params, &block, first, end);
  } else {
    for (uint64_t linear = first; linear < end; ++linear) {
      block.index = VornDim3{unsigned(linear % launch.grid.x), unsigned((linear / launch.grid.x) % launch.grid.y),
                             unsigned(linear / (uint64_t(launch.grid.x) * launch.grid.y))};
      if (!state.scheduler.run(entry.run_thread, launch.params, block)) {
        active_frame = nullptr;
        std::fprintf(stderr,
                     "softgpu: kernel \"%s\": the threads of block (%u,%u,%u) wait at barriers or warp operations "
                     "that not all of them reach\n",
                     entry.name, block.index.x, block.index.y, block.index.z);
        return CUDA_ERROR_LAUNCH_FAILED;
      }
    }
  }
  active_frame = nullptr;
  return CUDA_SUCCESS;
}

}  // namespace softgpu
