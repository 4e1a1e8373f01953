// No thread runs far past its last commit: a loop that never returns is
// committed as it goes, so a budget stops it, and threads that never return
// are charged for the work they did.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "timed_child.h"

namespace {

// The bound the metering pass builds with (kDefaultUncommittedBound).
constexpr int64_t kBound = int64_t{1} << 16;

template <typename Signature>
Signature *symbol(void *library, const char *name) {
  void *found = dlsym(library, name);
  if (!found) _exit(3);
  return reinterpret_cast<Signature *>(found);
}

TEST(MeteringUncommittedBound, ALoopWithoutCallsThatNeverReturnsEndsOutOfFuel) {
  const Outcome outcome = run_child([] {
    void *library = load_fixture(100000000);
    symbol<void()>(library, "fixture_spin_forever")();
  });
  EXPECT_EQ(outcome.status, 87);
  EXPECT_TRUE(std::regex_match(outcome.output, std::regex("\nRuntime signature: [0-9]+\n"))) << outcome.output;
}

struct Loop {
  const char *name;
  int counted;
};

class BlockedWorkers : public ::testing::TestWithParam<Loop> {};

// Four threads count to 10^7 each and then block for good: the budget is
// charged at least their loops' fuel less the bound each, measured against
// the same loop on a thread that returns.
TEST_P(BlockedWorkers, AreChargedForTheirLoopsLessTheBound) {
  const int counted = GetParam().counted;
  const Outcome outcome = run_child([counted] {
    constexpr uint32_t kSteps = 10000000;
    constexpr int kWorkers = 4;
    void *library = load_fixture(int64_t{1} << 60);
    auto *budget = symbol<int64_t>(library, "__fuel_remaining");
    auto *count_up = symbol<void(uint32_t, int)>(library, "fixture_count_up");
    auto *count_up_then_block = symbol<void(uint32_t, int)>(library, "fixture_count_up_then_block");
    auto *blocked = symbol<uint32_t()>(library, "fixture_plain_blocked_threads");
    int64_t before = *budget;
    std::thread([&] { count_up(kSteps, counted); }).join();
    const int64_t returning = before - *budget;
    before = *budget;
    for (int i = 0; i < kWorkers; ++i) std::thread([&] { count_up_then_block(kSteps, counted); }).detach();
    while (blocked() < kWorkers) usleep(1000);
    std::printf("%ld %ld\n", static_cast<long>(returning), static_cast<long>(before - *budget));
    std::fflush(stdout);
    _exit(0);
  });
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  long returning = 0, blocked = 0;
  ASSERT_EQ(std::sscanf(outcome.output.c_str(), "%ld %ld", &returning, &blocked), 2) << outcome.output;
  EXPECT_GT(returning, 10000000) << "a turn costs at least one unit";
  EXPECT_GE(blocked, 4 * (returning - kBound)) << "one returning loop charged " << returning;
  EXPECT_LE(blocked, 4 * returning);
}

INSTANTIATE_TEST_SUITE_P(Loops, BlockedWorkers, ::testing::Values(Loop{"uncounted", 0}, Loop{"counted", 1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
