// The shared reference-counted handle: its layout, teardown by the last
// release, the raw forms that cross the boundary, and the count's limit.
#include "common/shared_handle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace {

// A record whose teardown is counted.
struct Counted {
  explicit Counted(int* teardowns) : teardowns(teardowns) {}
  ~Counted() { ++*teardowns; }
  int* teardowns;
};

TEST(SharedHandle, ControlBlockIsStrongWeakThenRecord) {
  int teardowns = 0;
  auto handle = vorn::Shared<Counted>::make(&teardowns);
  const char* block = reinterpret_cast<const char*>(handle.raw());
  EXPECT_EQ(reinterpret_cast<const char*>(&handle.raw()->strong) - block, 0);
  EXPECT_EQ(reinterpret_cast<const char*>(&handle.raw()->weak) - block, 8);
  EXPECT_EQ(reinterpret_cast<const char*>(handle.get()) - block, 16);
  EXPECT_EQ(handle.raw()->strong.load(), 1);
  EXPECT_EQ(handle.raw()->weak.load(), 1);
}

TEST(SharedHandle, LastReleaseTearsDownOnce) {
  int teardowns = 0;
  auto first = vorn::Shared<Counted>::make(&teardowns);
  auto second = first;
  auto third = vorn::Shared<Counted>::from_record(first.get());
  EXPECT_EQ(first.strong_count(), 3);
  first.reset();
  second.reset();
  EXPECT_EQ(teardowns, 0);
  third.reset();
  EXPECT_EQ(teardowns, 1);
}

TEST(SharedHandle, RawHandleCarriesItsReferenceAcross) {
  int teardowns = 0;
  auto handle = vorn::Shared<Counted>::make(&teardowns);
  vorn::ControlBlock<Counted>* raw = std::move(handle).into_raw();
  EXPECT_FALSE(handle);
  EXPECT_EQ(raw->strong.load(), 1);
  EXPECT_EQ(teardowns, 0);
  vorn::Shared<Counted>::from_raw(raw).reset();
  EXPECT_EQ(teardowns, 1);
}

TEST(SharedHandle, ReleasesFromManyThreadsTearDownOnce) {
  int teardowns = 0;
  auto handle = vorn::Shared<Counted>::make(&teardowns);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([copy = handle]() mutable {
      for (int i = 0; i < 1000; ++i) {
        auto extra = copy;
        extra.reset();
      }
    });
  handle.reset();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(teardowns, 1);
}

TEST(SharedHandleDeathTest, CountNeverPassesTheLargestSignedValue) {
  int teardowns = 0;
  auto handle = vorn::Shared<Counted>::make(&teardowns);
  handle.raw()->strong.store(std::numeric_limits<std::int64_t>::max() - 1);
  {
    auto at_the_limit = handle;  // reaches the largest value: allowed
    EXPECT_EQ(handle.strong_count(), std::numeric_limits<std::int64_t>::max());
    EXPECT_DEATH({ auto past = handle; }, "");
    std::move(at_the_limit).into_raw();  // leave the count as it is
  }
  handle.raw()->strong.store(1);
}

}  // namespace
