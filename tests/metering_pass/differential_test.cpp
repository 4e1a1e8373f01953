// The optimised instrumentation against the reference one (every block
// charged in thread-local storage as it is entered, __commit_tls at every
// exit) on the differential corpus, built alike at -O0, -O2 and -O3: every
// call must leave the same fuel, signature and memory counters.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "metered_library.h"

namespace {

struct Build {
  const char *level;
  const char *optimised;
  const char *reference;
};

const Build kBuilds[] = {
    {"-O0", DIFFERENTIAL_O0_OPTIMISED, DIFFERENTIAL_O0_REFERENCE},
    {"-O2", DIFFERENTIAL_O2_OPTIMISED, DIFFERENTIAL_O2_REFERENCE},
    {"-O3", DIFFERENTIAL_O3_OPTIMISED, DIFFERENTIAL_O3_REFERENCE},
};

class MeteringDifferential : public ::testing::TestWithParam<Build> {};

TEST_P(MeteringDifferential, EveryCallChargesAsTheReference) {
  const Build &build = GetParam();
  MeteredLibrary optimised{build.optimised}, reference{build.reference};
  for (MeteredLibrary *library : {&optimised, &reference})
    library->counter<int64_t>("__fuel_remaining") = int64_t{1} << 50;
  auto count = optimised.function<uint32_t()>("corpus_case_count");
  ASSERT_EQ(count(), reference.function<uint32_t()>("corpus_case_count")());
  auto run_optimised = optimised.function<uint64_t(uint32_t, uint32_t)>("corpus_case");
  auto run_reference = reference.function<uint64_t(uint32_t, uint32_t)>("corpus_case");
  for (uint32_t index = 0; index < count(); ++index)
    for (uint32_t size : {0u, 1u, 2u, 3u, 8u, 9u, 31u, 200u}) {
      const std::string where =
          std::string(build.level) + " case " + std::to_string(index) + " size " + std::to_string(size);
      uint64_t results[2] = {0, 0};
      const Counters before[2] = {optimised.read(), reference.read()};
      const auto charges = std::make_pair(optimised.charge_of([&] { results[0] = run_optimised(index, size); }),
                                          reference.charge_of([&] { results[1] = run_reference(index, size); }));
      const Counters after[2] = {optimised.read(), reference.read()};
      EXPECT_EQ(results[0], results[1]) << where;
      EXPECT_GT(charges.second.first, 0) << where;
      EXPECT_EQ(charges.first.first, charges.second.first) << where << ": fuel";
      EXPECT_EQ(charges.first.second, charges.second.second) << where << ": signature";
      EXPECT_EQ(after[0].current_memory - before[0].current_memory, after[1].current_memory - before[1].current_memory)
          << where;
      EXPECT_EQ(after[0].total_memory - before[0].total_memory, after[1].total_memory - before[1].total_memory)
          << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, MeteringDifferential, ::testing::ValuesIn(kBuilds),
                         [](const auto &info) { return std::string(info.param.level + 1); });

}  // namespace
