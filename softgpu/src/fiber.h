#pragma once
// Fibers for the threads of a block that wait for each other: a stack each
// and a hand-written switch that saves only the callee-saved registers. The
// sanitizers are told of every switch, so they follow the stacks.
#include <cstddef>

namespace softgpu {

class Fiber {
 public:
  using Entry = void (*)(void* argument);
  static constexpr std::size_t kStackBytes = 256 * 1024;

  explicit Fiber(std::size_t stack_bytes = kStackBytes);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Makes the next resume start `entry(argument)` from the top of the stack.
  void prepare(Entry entry, void* argument);
  // Runs the fiber until it suspends; from the thread's own stack only.
  void resume();
  // Returns to the thread's own stack; from inside this fiber only.
  void suspend();
  // Leaves the fiber for good (at its end, or before unwinding past it).
  [[noreturn]] void finish();
  // Before a jump from inside a fiber (if any) back to the thread's own stack.
  static void leave_for_jump();

  bool contains(const void* address) const;
  std::size_t stack_bytes() const { return stack_bytes_; }

 private:
  static void start(Fiber* self);

  std::size_t stack_bytes_;
  char* region_ = nullptr;  // guard page, then the stack
  void* stack_pointer_ = nullptr;
  Entry entry_ = nullptr;
  void* argument_ = nullptr;
  [[maybe_unused]] void* sanitizer_fiber_ = nullptr;  // ThreadSanitizer's
  [[maybe_unused]] void* fake_stack_ = nullptr;       // AddressSanitizer's
  bool left_by_jump_ = false;                         // frames may be left poisoned on the stack
};

}  // namespace softgpu
