#pragma once
// A short busy wait before blocking. Waking a sleeping thread costs tens of
// microseconds, far more than a small kernel; a stream worker that keeps
// looking for work for a moment, and a caller that keeps looking for the end
// of what it waits for, skip that cost when the answer comes soon.
#include <chrono>

namespace softgpu {

inline constexpr std::chrono::microseconds kWorkerSpin{50};
inline constexpr std::chrono::microseconds kWaiterSpin{20};
// How long a stream's worker leaves new work on an idle stream to a caller
// that may wait for it (and then runs it itself).
inline constexpr std::chrono::microseconds kCallerTurn{20};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits `span` without touching memory other threads write.
inline void hold_off(std::chrono::microseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  do {
    for (int i = 0; i < 64; ++i) cpu_relax();
  } while (std::chrono::steady_clock::now() < until);
}

// True as soon as `done()` holds; false once `budget` has passed without it.
template <typename Done>
bool spin_until(Done&& done, std::chrono::microseconds budget) {
  if (done()) return true;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      cpu_relax();
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace softgpu
