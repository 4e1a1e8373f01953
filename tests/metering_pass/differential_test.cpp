// The optimised instrumentation against the reference one (every block
// charged in thread-local storage as it is entered, __commit_tls at every
// exit) on the differential corpus, built alike at -O0, -O2 and -O3: every
// case must leave the same fuel, signature and memory counters, and at every
// return of metered code both accumulators and the five counters must hold
// the same values, at every call the same sums of counters and accumulators
// (differential/call_events.h).
#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "differential/call_events.h"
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

CallLog take_events(const MeteredLibrary &library) { return library.function<CallLog()>("call_events")(); }

std::string describe(const CallEvent &event) {
  return std::string(event.kind == 0 ? "entry" : "exit") + " fuel accumulator " +
         std::to_string(event.fuel_accumulator) + " signature accumulator " +
         std::to_string(event.signature_accumulator) + " budget " + std::to_string(event.fuel_remaining) +
         " signature " + std::to_string(event.signature) + " memory " + std::to_string(event.current_memory) + "/" +
         std::to_string(event.total_memory) + "/" + std::to_string(event.peak_memory);
}

bool same(const CallEvent &first, const CallEvent &second) {
  const CallEvent a = comparable(first), b = comparable(second);
  return a.kind == b.kind && a.fuel_accumulator == b.fuel_accumulator &&
         a.signature_accumulator == b.signature_accumulator && a.fuel_remaining == b.fuel_remaining &&
         a.signature == b.signature && a.current_memory == b.current_memory && a.total_memory == b.total_memory &&
         a.peak_memory == b.peak_memory;
}

TEST_P(MeteringDifferential, EveryCallChargesAsTheReference) {
  const Build &build = GetParam();
  MeteredLibrary optimised{build.optimised}, reference{build.reference};
  for (MeteredLibrary *library : {&optimised, &reference})
    library->counter<int64_t>("__fuel_remaining") = int64_t{1} << 50;
  auto count = optimised.function<uint32_t()>("corpus_case_count");
  ASSERT_EQ(count(), reference.function<uint32_t()>("corpus_case_count")());
  auto run_optimised = optimised.function<uint64_t(uint32_t, uint32_t)>("corpus_case");
  auto run_reference = reference.function<uint64_t(uint32_t, uint32_t)>("corpus_case");
  uint64_t committed_earlier = 0;  // calls where the optimised form had committed more
  for (uint32_t index = 0; index < count(); ++index)
    for (uint32_t size : {0u, 1u, 2u, 3u, 8u, 9u, 31u, 200u}) {
      const std::string where =
          std::string(build.level) + " case " + std::to_string(index) + " size " + std::to_string(size);
      uint64_t results[2] = {0, 0};
      for (const MeteredLibrary *library : {&optimised, &reference}) library->function<void()>("call_events_clear")();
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
      const CallLog logs[2] = {take_events(optimised), take_events(reference)};
      EXPECT_GT(logs[1].count, 1u) << where << ": the hooks recorded nothing";
      EXPECT_EQ(logs[0].count, logs[1].count) << where << ": calls and returns";
      EXPECT_EQ(logs[0].digest, logs[1].digest) << where << ": the state at some call or return differs";
      const uint64_t kept = std::min({logs[0].count, logs[1].count, uint64_t{kCallEventsKept}});
      for (uint64_t i = 0; i < kept; ++i)
        committed_earlier += logs[0].kept[i].fuel_accumulator < logs[1].kept[i].fuel_accumulator;
      for (uint64_t i = 0; i < kept; ++i)
        if (!same(logs[0].kept[i], logs[1].kept[i])) {
          ADD_FAILURE() << where << ": event " << i << " of " << logs[1].count << " differs\n  optimised "
                        << describe(logs[0].kept[i]) << "\n  reference " << describe(logs[1].kept[i]);
          break;
        }
    }
  EXPECT_GT(committed_earlier, 0u) << "no case made the optimised form commit before a return";
}

INSTANTIATE_TEST_SUITE_P(Levels, MeteringDifferential, ::testing::ValuesIn(kBuilds),
                         [](const auto &info) { return std::string(info.param.level + 1); });

}  // namespace
