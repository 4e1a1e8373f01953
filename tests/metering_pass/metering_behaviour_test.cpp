// Behaviour of metered code, observed through the exported counters of a
// metered test library loaded with dlopen.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "metered_library.h"

namespace {

class MeteringBehaviour : public ::testing::Test {
 protected:
  MeteredLibrary library{METERING_FIXTURE};

  // The host sets the budget before a call; these runs need more than the
  // image's default.
  void SetUp() override { library.counter<int64_t>("__fuel_remaining") = int64_t{1} << 40; }

  int64_t spin_fuel(uint32_t iterations) const {
    auto spin = library.function<uint64_t(uint32_t)>("fixture_spin");
    return library.charge_of([&] { spin(iterations); }).first;
  }
  uint64_t spin_signature(uint32_t iterations) const {
    auto spin = library.function<uint64_t(uint32_t)>("fixture_spin");
    return library.charge_of([&] { spin(iterations); }).second;
  }
};

// Counted from one iteration on: optimised builds rotate the loop, so the
// path that never enters it differs from the first test of a loop that runs.
TEST_F(MeteringBehaviour, LoopChargesTheSameForEveryIteration) {
  const int64_t once = spin_fuel(1);
  const int64_t step = spin_fuel(2) - once;
  ASSERT_GT(spin_fuel(0), 0);
  ASSERT_GT(step, 0);
  for (uint32_t iterations : {3u, 5u, 17u, 1000u})
    EXPECT_EQ(spin_fuel(iterations), once + static_cast<int64_t>(iterations - 1) * step) << iterations;
}

TEST_F(MeteringBehaviour, SignatureKeepsOnlyBlocksEnteredAnOddNumberOfTimes) {
  // The loop's blocks are entered once more with each iteration; the blocks
  // around the loop once for any number of iterations from one on.
  const uint64_t odd = spin_signature(1), even = spin_signature(2);
  EXPECT_NE(odd, even);
  EXPECT_NE(odd, 0u);
  EXPECT_EQ(spin_signature(3), odd) << "blocks entered three times count once";
  EXPECT_EQ(spin_signature(4), even) << "blocks entered twice more leave no trace";
  EXPECT_EQ(spin_signature(5), odd);
}

TEST_F(MeteringBehaviour, ConstantFunctionChargesNothingButCommits) {
  auto constant = library.function<int()>("fixture_constant");
  auto stage = library.function<void(int64_t, uint64_t)>("fixture_stage_pending");
  EXPECT_EQ(library.charge_of([&] { EXPECT_EQ(constant(), 42); }), std::make_pair(int64_t{0}, uint64_t{0}));

  const uint64_t pending_signature = 0x0123456789abcdefULL;
  auto charge = library.charge_of([&] {
    stage(5, pending_signature);
    constant();
  });
  EXPECT_EQ(charge, std::make_pair(int64_t{5}, pending_signature)) << "the return must commit pending charges";
}

TEST_F(MeteringBehaviour, ChargesOfAFailureReachTheCountersAtTheCatchingReturn) {
  auto guarded = library.function<int(uint32_t, int)>("fixture_guarded_spin");
  int results[2] = {1, 1};
  const int64_t short_run = library.charge_of([&] { results[0] = guarded(0, 1); }).first;
  const int64_t long_run = library.charge_of([&] { results[1] = guarded(40, 1); }).first;
  EXPECT_EQ(results[0], -1);
  EXPECT_EQ(results[1], -1);
  EXPECT_EQ(long_run - short_run, spin_fuel(40) - spin_fuel(0))
      << "the work done before the failure unwound must be committed by the catching function";
}

TEST_F(MeteringBehaviour, AllocationsAndReleasesMoveTheMemoryCounters) {
  auto allocate = library.function<void *(size_t)>("fixture_allocate");
  auto release = library.function<void(void *, size_t)>("fixture_release");
  const Counters before = library.read();
  void *first = allocate(100);
  void *second = allocate(50);
  release(second, 50);
  const Counters after = library.read();
  EXPECT_EQ(after.current_memory - before.current_memory, 100);
  EXPECT_EQ(after.total_memory - before.total_memory, 150u);
  EXPECT_EQ(after.peak_memory, std::max(before.peak_memory, before.current_memory + 100))
      << "the peak is the usage seen before each allocation's own increase";
  release(first, 100);
  EXPECT_EQ(library.read().current_memory, before.current_memory);
}

TEST_F(MeteringBehaviour, ReleasingMemoryAllocatedElsewhereLowersCurrentUsage) {
  auto plain_allocate = library.function<void *(size_t)>("fixture_plain_allocate");
  auto release = library.function<void(void *, size_t)>("fixture_release");
  const Counters before = library.read();
  void *block = plain_allocate(64);
  const Counters allocated = library.read();
  EXPECT_EQ(allocated.current_memory, before.current_memory) << "unmetered allocations are not accounted";
  EXPECT_EQ(allocated.total_memory, before.total_memory);
  release(block, 64);
  const Counters after = library.read();
  EXPECT_EQ(after.current_memory, before.current_memory - 64);
  EXPECT_EQ(after.total_memory, before.total_memory);
}

// The standard containers' growth happens in templates; each must be
// instantiated, and so accounted, inside the metered unit.
TEST_F(MeteringBehaviour, StandardContainersAllocateInsideTheMeteredUnit) {
  struct Case {
    const char *name;
    std::function<size_t()> run;
    size_t result;
    uint64_t minimum_bytes;
  };
  auto grow_string = library.function<size_t(size_t)>("fixture_grow_string");
  auto grow_map = library.function<size_t(size_t, size_t)>("fixture_grow_map");
  auto grow_stream = library.function<size_t(size_t)>("fixture_grow_stream");
  const Case cases[] = {
      {"long string", [&] { return grow_string(5000); }, 5000, 5000},
      {"map of long keys", [&] { return grow_map(200, 40); }, 200, 200 * 40},
      {"string stream", [&] { return grow_stream(5000); }, 5000, 5000},
  };
  for (const Case &c : cases) {
    const Counters before = library.read();
    EXPECT_EQ(c.run(), c.result) << c.name;
    const Counters after = library.read();
    EXPECT_GE(after.total_memory - before.total_memory, c.minimum_bytes) << c.name << ": allocations unaccounted";
    EXPECT_EQ(after.current_memory, before.current_memory) << c.name << ": releases unaccounted";
  }
}

TEST_F(MeteringBehaviour, MeteredAndUnmeteredCopiesOfATemplateStayApart) {
  auto metered = library.function<int(int)>("fixture_metered_triple");
  auto plain = library.function<int(int)>("fixture_plain_triple");
  auto constant = library.function<int()>("fixture_constant");
  // The unmetered copy charges nothing; the commit of a metered call after it
  // would reveal anything it left pending.
  auto plain_charge = library.charge_of([&] {
    EXPECT_EQ(plain(5), 15);
    constant();
  });
  EXPECT_EQ(plain_charge, std::make_pair(int64_t{0}, uint64_t{0}));
  // The metered wrapper only forwards: all of its fuel is the metered copy's.
  EXPECT_GT(library.charge_of([&] { EXPECT_EQ(metered(5), 15); }).first, 0);
}

TEST_F(MeteringBehaviour, RepeatedRunsAndSeparateBuildsChargeAlike) {
  MeteredLibrary rebuilt{METERING_FIXTURE_REBUILT};
  rebuilt.counter<int64_t>("__fuel_remaining") = int64_t{1} << 40;
  auto charge = [](const MeteredLibrary &lib) {
    auto spin = lib.function<uint64_t(uint32_t)>("fixture_spin");
    auto grow_map = lib.function<size_t(size_t, size_t)>("fixture_grow_map");
    return lib.charge_of([&] {
      spin(33);
      grow_map(20, 30);
    });
  };
  const auto first = charge(library);
  EXPECT_GT(first.first, 0);
  EXPECT_NE(first.second, 0u);
  EXPECT_EQ(charge(library), first) << "a repeated run";
  EXPECT_EQ(charge(rebuilt), first) << "another build of the same source";
}

// Each construct runs metered at -O0 and at -O2. Sizes known at the call
// site are accounted exactly; an unsized release accounts the block's usable
// size (at most `slack` bytes more than the request in all; exact under the
// sanitizers' allocators), and free() is such a release, so a malloc and
// free pair leaves the current usage where it was; the C library's own
// allocations are not accounted, so releasing them lowers it.
TEST(MeteredConstructs, AccountAsDocumentedAtEachOptimisationLevel) {
  struct Case {
    const char *function;
    size_t argument;
    size_t result;
    uint64_t total;   // growth of the total, at least total - slack
    int64_t current;  // change of the current usage, within slack below
    uint64_t slack;
  };
  constexpr size_t kN = 1000;
  const Case cases[] = {
      {"construct_unique_array", kN, kN, 4 * kN, 0, 24},
      {"construct_strdup", kN, kN, kN + 1, -static_cast<int64_t>(kN + 1), 24},  // the copy's release only
      {"construct_malloc", kN, kN, kN, 0, 24},
      {"construct_calloc", kN, kN, 4 * kN, 0, 24},
      {"construct_realloc", kN, kN, kN, 0, 48},  // grown from the usable size of n/10
      {"construct_aligned_alloc", 4096, 4096, 4096, 0, 24},
      {"construct_posix_memalign", kN, kN, kN, 0, 24},
      {"construct_target_clones", 5, 16, 0, 0, 0},
  };
  for (const char *path : {METERING_CONSTRUCTS_O0, METERING_CONSTRUCTS_O2}) {
    MeteredLibrary library{path};
    library.counter<int64_t>("__fuel_remaining") = int64_t{1} << 40;
    for (const Case &c : cases) {
      auto run = library.function<size_t(size_t)>(c.function);
      const Counters before = library.read();
      EXPECT_EQ(run(c.argument), c.result) << path << ' ' << c.function;
      const Counters after = library.read();
      const uint64_t total = after.total_memory - before.total_memory;
      const int64_t current = after.current_memory - before.current_memory;
      EXPECT_LE(total, c.total) << path << ' ' << c.function;
      EXPECT_GE(total + c.slack, c.total) << path << ' ' << c.function;
      EXPECT_LE(current, c.current) << path << ' ' << c.function;
      EXPECT_GE(current + static_cast<int64_t>(c.slack), c.current) << path << ' ' << c.function;
      EXPECT_LT(after.fuel_remaining, before.fuel_remaining) << path << ' ' << c.function << ": no fuel charged";
    }
    // Library code with many allocations and releases of every kind.
    for (const char *function : {"construct_regex", "construct_containers"}) {
      auto run = library.function<size_t(size_t)>(function);
      const Counters before = library.read();
      EXPECT_EQ(run(200), 200u) << path << ' ' << function;
      const Counters after = library.read();
      EXPECT_GT(after.total_memory, before.total_memory) << path << ' ' << function;
      EXPECT_LE(after.current_memory, before.current_memory) << path << ' ' << function << ": releases unaccounted";
    }
  }
}

// A plug-in built UNPOLICED exports the marker the host reads; one built
// under the policy (every plug-in by default) does not.
TEST(MeteringPolicy, OnlyAnUnpolicedPluginCarriesTheMarker) {
  MeteredLibrary unpoliced{METERING_UNPOLICED_PLUGIN};
  EXPECT_EQ(unpoliced.counter<const char>("__vorn_metering_unpoliced"), 1);
  MeteredLibrary policed{METERING_POLICED_PLUGIN};
  EXPECT_THROW(policed.counter<const char>("__vorn_metering_unpoliced"), std::runtime_error);
}

}  // namespace
