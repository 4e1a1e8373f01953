#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOFTGPU_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define SOFTGPU_TSAN 1
#endif
#endif

#if defined(SOFTGPU_ASAN)
extern "C" void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, std::size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, std::size_t* size_old);
extern "C" void __asan_unpoison_memory_region(const volatile void* address, std::size_t size);
#endif
#if defined(SOFTGPU_TSAN)
extern "C" void* __tsan_get_current_fiber();
extern "C" void* __tsan_create_fiber(unsigned flags);
extern "C" void __tsan_destroy_fiber(void* fiber);
extern "C" void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif

// Saves the callee-saved registers on the current stack, stores the stack
// pointer in *save, switches to `next` and restores what was saved there.
extern "C" void softgpu_fiber_switch(void** save, void* next);
// The first frame of a fiber: calls r13(r12), which never returns.
extern "C" void softgpu_fiber_trampoline();
asm(R"(
  .text
  .globl softgpu_fiber_switch
  .hidden softgpu_fiber_switch
  .type softgpu_fiber_switch,@function
softgpu_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size softgpu_fiber_switch, .-softgpu_fiber_switch

  .globl softgpu_fiber_trampoline
  .hidden softgpu_fiber_trampoline
  .type softgpu_fiber_trampoline,@function
softgpu_fiber_trampoline:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size softgpu_fiber_trampoline, .-softgpu_fiber_trampoline
)");

namespace softgpu {

namespace {

// The pool thread's own stack, to come back to.
struct ThreadStack {
  void* stack_pointer = nullptr;
  const void* bottom = nullptr;  // AddressSanitizer's view of it
  std::size_t size = 0;
  void* sanitizer_fiber = nullptr;
  void* fake_stack = nullptr;
};
thread_local ThreadStack thread_stack;
thread_local Fiber* running = nullptr;

std::size_t page_size() {
  static const std::size_t kSize = std::size_t(sysconf(_SC_PAGESIZE));
  return kSize;
}

}  // namespace

Fiber::Fiber(std::size_t stack_bytes) : stack_bytes_(stack_bytes) {
  const std::size_t guard = page_size();
  void* region =
      mmap(nullptr, guard + stack_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) {
    std::fprintf(stderr, "softgpu: cannot map a fiber stack\n");
    std::abort();
  }
  mprotect(region, guard, PROT_NONE);  // an overflow faults instead of writing past the stack
  region_ = static_cast<char*>(region);
#if defined(SOFTGPU_TSAN)
  sanitizer_fiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#if defined(SOFTGPU_TSAN)
  __tsan_destroy_fiber(sanitizer_fiber_);
#endif
  munmap(region_, page_size() + stack_bytes_);
}

bool Fiber::contains(const void* address) const {
  const auto* a = static_cast<const char*>(address);
  return a >= region_ && a < region_ + page_size() + stack_bytes_;
}

void Fiber::prepare(Entry entry, void* argument) {
  entry_ = entry;
  argument_ = argument;
  char* top = region_ + page_size() + stack_bytes_;
#if defined(SOFTGPU_ASAN)
  if (left_by_jump_) __asan_unpoison_memory_region(region_ + page_size(), stack_bytes_);
#endif
  left_by_jump_ = false;
  // What softgpu_fiber_switch pops: r15 r14 r13 r12 rbx rbp, then the return
  // address; the trampoline then starts with a 16-byte aligned stack.
  auto** slot = reinterpret_cast<void**>(top) - 7;
  slot[0] = nullptr;
  slot[1] = nullptr;
  slot[2] = reinterpret_cast<void*>(&Fiber::start);
  slot[3] = this;
  slot[4] = nullptr;
  slot[5] = nullptr;
  slot[6] = reinterpret_cast<void*>(&softgpu_fiber_trampoline);
  stack_pointer_ = slot;
}

void Fiber::start(Fiber* self) {
#if defined(SOFTGPU_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &thread_stack.bottom, &thread_stack.size);
#endif
  self->entry_(self->argument_);
  self->finish();
}

void Fiber::resume() {
  running = this;
#if defined(SOFTGPU_TSAN)
  if (!thread_stack.sanitizer_fiber) thread_stack.sanitizer_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(sanitizer_fiber_, 0);
#endif
#if defined(SOFTGPU_ASAN)
  __sanitizer_start_switch_fiber(&thread_stack.fake_stack, region_ + page_size(), stack_bytes_);
#endif
  softgpu_fiber_switch(&thread_stack.stack_pointer, stack_pointer_);
#if defined(SOFTGPU_ASAN)
  __sanitizer_finish_switch_fiber(thread_stack.fake_stack, nullptr, nullptr);
#endif
  running = nullptr;
}

void Fiber::suspend() {
#if defined(SOFTGPU_TSAN)
  __tsan_switch_to_fiber(thread_stack.sanitizer_fiber, 0);
#endif
#if defined(SOFTGPU_ASAN)
  __sanitizer_start_switch_fiber(&fake_stack_, thread_stack.bottom, thread_stack.size);
#endif
  softgpu_fiber_switch(&stack_pointer_, thread_stack.stack_pointer);
#if defined(SOFTGPU_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack_, &thread_stack.bottom, &thread_stack.size);
#endif
}

void Fiber::finish() {
#if defined(SOFTGPU_TSAN)
  __tsan_switch_to_fiber(thread_stack.sanitizer_fiber, 0);
#endif
#if defined(SOFTGPU_ASAN)
  __sanitizer_start_switch_fiber(nullptr, thread_stack.bottom, thread_stack.size);
#endif
  void* discarded = nullptr;
  softgpu_fiber_switch(&discarded, thread_stack.stack_pointer);
  __builtin_unreachable();
}

void Fiber::leave_for_jump() {
  if (!running) return;
  running->left_by_jump_ = true;
#if defined(SOFTGPU_TSAN)
  __tsan_switch_to_fiber(thread_stack.sanitizer_fiber, 0);
#endif
#if defined(SOFTGPU_ASAN)
  __sanitizer_start_switch_fiber(nullptr, thread_stack.bottom, thread_stack.size);
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  running = nullptr;
}

}  // namespace softgpu
