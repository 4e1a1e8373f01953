// The example plug-in, loaded with dlopen and called as the host calls it: a
// generated instance on the software GPU, the plug-in's own module, a metered
// stream. It saves one solution through the callable, scored against the
// exact baseline.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "challenges/vector_search/evaluate_average_distance.h"
#include "challenges/vector_search/generate_instance.h"
#include "foundation/plugin_library.h"
#include "gpu/driver/result/driver_error.h"
#include "gpu_safe/gpu_test_support.h"
#include "host/baseline/baseline.h"

namespace vorn {
namespace {

using testing::host_text;
using testing::PluginLibrary;
using testing::take_result;
using vector_search::Challenge;
using vector_search::Solution;

// Number of queries in the generated instance. A solution carries one index per query, so the
// tests also expect this many indexes.
constexpr std::uint32_t kQueries = 40;

// The host's side of the save-solution callable: keeps every solution, or
// refuses each with `refusal` when one is set.
struct SavedSolutions {
  std::vector<Solution> solutions;
  std::optional<std::string> refusal;

  // Static, so its address fits the callable as a plain function pointer; `state` brings back the
  // object. The solution is copied before the refusal is looked at, so a refused one still counts
  // in `solutions`. Null means accepted; otherwise ownership of the released error passes to the
  // caller.
  static ErrorObject* save(void* state, const Solution* solution) {
    auto* self = static_cast<SavedSolutions*>(state);
    self->solutions.push_back(*solution);
    return self->refusal ? Error(*self->refusal).release() : nullptr;
  }
};

// What one call left behind. `saved` is filled even when `error` is set, so a test can tell a
// failure before saving from a refused save.
struct CallOutcome {
  std::optional<std::string> error;
  std::vector<Solution> saved;
  std::int64_t fuel_used = 0;
};

class ExamplePlugin : public gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_TRUE(plugin().loaded()) << plugin().load_error();
    module = load(VORN_PLUGIN_MODULE);
    ASSERT_TRUE(module);
    stream = ctx->fuel_check_stream();
    vector_search::Seed seed{};
    // A fixed pattern (0xa5, 0xa4, 0xa7, ...) gives every test the same seed.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = std::uint8_t(0xa5 ^ i);
    auto generated = vector_search::generate_instance(seed, vector_search::Track{kQueries}, module, stream);
    ASSERT_TRUE(generated.ok()) << generated.error().message();
    challenge.emplace(std::move(generated).value());
    // The counter belongs to the library instance that the tests share, so each test refills it
    // rather than starting from what the last one left.
    plugin().counter<std::int64_t>("__fuel_remaining") = std::int64_t{1} << 50;
  }
  // The fixture's members would otherwise outlive GpuTest::TearDown, since they are destroyed only
  // with the fixture object.
  void TearDown() override {
    challenge.reset();
    stream.reset();
    module.reset();
    GpuTest::TearDown();
  }

  static PluginLibrary& plugin() { return PluginLibrary::instance(); }

  // One call of entry_point with its own references of the module and stream.
  CallOutcome call(std::optional<std::string_view> hyperparameters, Shared<gpu::CudaModule> with_module,
                   std::optional<std::string> refusal = std::nullopt) {
    SavedSolutions saved{{}, std::move(refusal)};
    // Points at the local `saved`, so the callable is valid only until this function returns.
    const SaveSolution callable{&saved, &SavedSolutions::save};
    const std::int64_t fuel_before = plugin().counter<std::int64_t>("__fuel_remaining");
    // The challenge and the callable are lent, while into_raw hands over one reference each of the
    // module and the stream. Both are copies, so the fixture's own references survive the call.
    ErrorObject* result =
        plugin().entry_point()(&*challenge, &callable, host_text(hyperparameters), std::move(with_module).into_raw(),
                               Shared<gpu::CudaStream>(stream).into_raw(), nullptr);
    CallOutcome outcome;
    outcome.error = take_result(result);
    outcome.saved = std::move(saved.solutions);
    // The counter runs down, so a positive difference is fuel charged during the call.
    outcome.fuel_used = fuel_before - plugin().counter<std::int64_t>("__fuel_remaining");
    return outcome;
  }
  CallOutcome call(std::optional<std::string_view> hyperparameters) { return call(hyperparameters, module); }

  // EXPECT rather than ASSERT, because ASSERT needs a void function. The -1 is no possible average
  // distance, and the test has already failed by then.
  float score(const Solution& solution) {
    auto average = vector_search::evaluate_average_distance(*challenge, solution, module, stream);
    EXPECT_TRUE(average.ok()) << average.error().message();
    return average.ok() ? average.value() : -1.0f;
  }
  Solution baseline() {
    auto exact = host::compute_exact_baseline(*challenge, module, stream);
    EXPECT_TRUE(exact.ok()) << exact.error().message();
    return exact.ok() ? std::move(exact).value() : Solution{};
  }

  Shared<gpu::CudaModule> module;
  Shared<gpu::CudaStream> stream;
  // Empty until SetUp has generated it; call, score and baseline dereference it without checking.
  std::optional<Challenge> challenge;
};

TEST_F(ExamplePlugin, SolvesAndSavesAnExactSolution) {
  const auto module_refs = module.strong_count(), stream_refs = stream.strong_count();
  // Absent hyperparameters and an empty JSON object must behave alike.
  for (std::optional<std::string_view> hyperparameters : {std::optional<std::string_view>{}, {"{}"}}) {
    const CallOutcome outcome = call(hyperparameters);
    ASSERT_FALSE(outcome.error) << *outcome.error;
    ASSERT_EQ(outcome.saved.size(), 1u);
    // A full scan is the exact answer: the baseline's solution, and so its score.
    const Solution exact = baseline();
    EXPECT_EQ(outcome.saved[0].indexes, exact.indexes);
    EXPECT_GE(score(outcome.saved[0]), score(exact));
    EXPECT_GT(outcome.fuel_used, 0) << "the solver's code is metered";
    // A reference the plug-in kept would leave the count one higher, and one released twice would
    // leave it one lower.
    EXPECT_EQ(module.strong_count(), module_refs);
    EXPECT_EQ(stream.strong_count(), stream_refs);
  }
}

TEST_F(ExamplePlugin, ScanLimitChoosesAmongTheFirstVectorsOnly) {
  const CallOutcome outcome = call(R"({"scan_limit": 25})");
  ASSERT_FALSE(outcome.error) << *outcome.error;
  ASSERT_EQ(outcome.saved.size(), 1u);
  ASSERT_EQ(outcome.saved[0].indexes.size(), kQueries);
  for (std::uint64_t index : outcome.saved[0].indexes) EXPECT_LT(index, 25u);
  // Choosing among fewer vectors can at best equal the exact average, never go below it.
  EXPECT_GE(score(outcome.saved[0]), score(baseline()));
}

TEST_F(ExamplePlugin, BadHyperparametersAreErrorsAndSaveNothing) {
  const std::string bad_limit = "scan_limit must be an integer from 1 to 4294967295";
  // The limits are tried just outside both ends: 0, and 4294967296, one more than the largest
  // 32-bit value. The last text is valid JSON but an array, not an object, and ends in the panic
  // message instead of a hyperparameter error.
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {R"({"scan_limit": 0})", bad_limit},
      {R"({"scan_limit": -3})", bad_limit},
      {R"({"scan_limit": 2.5})", bad_limit},
      {R"({"scan_limit": "10"})", bad_limit},
      {R"({"scan_limit": 4294967296})", bad_limit},
      {R"({"scan_limt": 10})", "Unknown hyperparameter: scan_limt"},
      {"[10]", "Panic occurred calling solve_challenge"},
  };
  const auto module_refs = module.strong_count(), stream_refs = stream.strong_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::testing::internal::CaptureStderr();  // the failure report of the malformed text
    const CallOutcome outcome = call(c.text);
    ::testing::internal::GetCapturedStderr();
    // An empty optional never equals a string, so a call that succeeded fails here too.
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_TRUE(outcome.saved.empty());
    EXPECT_EQ(module.strong_count(), module_refs);
    EXPECT_EQ(stream.strong_count(), stream_refs);
  }
}

TEST_F(ExamplePlugin, ARefusedSolutionIsTheResult) {
  const CallOutcome outcome = call(std::nullopt, module, "the host's store is full");
  EXPECT_EQ(outcome.error, "the host's store is full");
  // `save` records before it refuses, so one entry shows that the solver offered its solution once
  // and did not retry.
  EXPECT_EQ(outcome.saved.size(), 1u);
}

TEST_F(ExamplePlugin, AModuleWithoutItsKernelIsTheDriversNotFoundError) {
  // This module loads, but lacks the kernel the solver looks up. The challenge was generated with
  // the fixture's module, so only the solve is affected.
  const CallOutcome outcome = call(std::nullopt, load(gpu::testing::test_kernels_path()));
  EXPECT_EQ(outcome.error, gpu::DriverError(CUDA_ERROR_NOT_FOUND).to_string());
  EXPECT_TRUE(outcome.saved.empty());
}

TEST_F(ExamplePlugin, HelpDescribesTheHyperparameters) {
  ::testing::internal::CaptureStdout();
  plugin().help()();
  const std::string text = ::testing::internal::GetCapturedStdout();
  // With position 0, rfind can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("Example solver:", 0), 0u) << text;
  EXPECT_NE(text.find("\"scan_limit\""), std::string::npos) << text;
}

}  // namespace
}  // namespace vorn
