#include "block_pool.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "settings.h"

namespace softgpu {

struct BlockPool::Job {
  BlockRange range;
  void* context;
  uint64_t total;
  uint64_t chunk;
  unsigned helper_limit;
  unsigned helpers_joined = 0;  // guarded by the pool's mutex
  unsigned helpers_active = 0;  // guarded by the pool's mutex
  std::atomic<uint64_t> next{0};
  std::atomic<int> status{0};
};

BlockPool& BlockPool::instance() {
  static BlockPool* pool = new BlockPool;  // never destroyed: helpers run until the process ends
  return *pool;
}

// Exactly the threads the setting asks for: the caller is one, the helpers
// the rest. A later, larger setting adds helpers at the next run.
BlockPool::BlockPool() { grow(Settings::instance().threads.load(std::memory_order_relaxed)); }

void BlockPool::grow(unsigned threads) {
  if (helper_count_.load(std::memory_order_acquire) + 1 >= threads) return;
  std::lock_guard lock(mutex_);
  while (helpers_.size() + 1 < threads) {
    try {
      helpers_.emplace_back([this] { run_helper(); });
    } catch (const std::system_error&) {
      break;  // the system starts no more threads: run on those there are (cuInit says so)
    }
    helpers_.back().detach();
  }
  helper_count_.store(unsigned(helpers_.size()), std::memory_order_release);
}

void BlockPool::work_on(Job& job) {
  for (;;) {
    const uint64_t first = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
    if (first >= job.total) return;
    const uint64_t end = std::min(job.total, first + job.chunk);
    if (int status = job.range(job.context, first, end); status != 0) {
      int expected = 0;
      job.status.compare_exchange_strong(expected, status, std::memory_order_relaxed);
    }
  }
}

void BlockPool::run_helper() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !jobs_.empty(); });
    Job* job = jobs_.front();
    if (job->helpers_joined >= job->helper_limit || job->next.load(std::memory_order_relaxed) >= job->total) {
      jobs_.pop_front();  // full or exhausted: no helper needs to see it again
      continue;
    }
    ++job->helpers_joined;
    ++job->helpers_active;
    lock.unlock();
    work_on(*job);
    lock.lock();
    // Once the count is 0 and the lock is released the job may be gone.
    if (--job->helpers_active == 0) done_.notify_all();
  }
}

int BlockPool::run(uint64_t total, unsigned threads, BlockRange range, void* context) {
  if (threads > 1 && total > 1) grow(threads);
  const unsigned helper_limit = std::min<uint64_t>(
      {uint64_t(std::max(threads, 1u) - 1), uint64_t(helper_count_.load(std::memory_order_acquire)), total - 1});
  if (helper_limit == 0) return range(context, 0, total);
  Job job{range, context, total, std::max<uint64_t>(1, total / (uint64_t(helper_limit + 1) * 8)), helper_limit};
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
  }
  for (unsigned i = 0; i < helper_limit; ++i) wake_.notify_one();
  work_on(job);
  std::unique_lock lock(mutex_);
  auto it = std::find(jobs_.begin(), jobs_.end(), &job);
  if (it != jobs_.end()) jobs_.erase(it);
  done_.wait(lock, [&job] { return job.helpers_active == 0; });
  return job.status.load(std::memory_order_relaxed);
}

}  // namespace softgpu
