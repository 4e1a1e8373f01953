#pragma once
// The CPU threads that run a grid's blocks. The thread that launches the grid
// (a stream's worker) takes part, so a grid of one block never changes thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace softgpu {

// Runs blocks [first, end); returns a runner status (0 = success).
using BlockRange = int (*)(void* context, uint64_t first, uint64_t end);

class BlockPool {
 public:
  static BlockPool& instance();
  // Runs `total` blocks on at most `threads` threads; returns the first nonzero status.
  int run(uint64_t total, unsigned threads, BlockRange range, void* context);
  // The threads it runs on: the caller and the helpers the system let it start.
  unsigned threads() const { return helper_count_.load(std::memory_order_acquire) + 1; }

 private:
  struct Job;
  BlockPool();
  void run_helper();
  void grow(unsigned threads);
  static void work_on(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
  std::vector<std::thread> helpers_;       // guarded by mutex_
  std::atomic<unsigned> helper_count_{0};  // helpers_.size(), read without the lock
};

}  // namespace softgpu
