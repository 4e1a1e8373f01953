// Modules, kernels and the launch builder.
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "common/fatal.h"
#include "gpu_test_support.h"

namespace vorn::gpu::testing {
namespace {

using Calls = std::vector<std::string>;

class LaunchTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    module = load(test_kernels_path());
  }
  void TearDown() override {
    module.reset();
    GpuTest::TearDown();
  }
  CudaFunction kernel(const char* name) {
    auto found = module->load_function(name);
    EXPECT_TRUE(found.ok()) << name;
    return std::move(found).value();
  }
  Shared<CudaModule> module;
};

struct PushCase {
  const char* name;
  bool multi_stream;
  bool event_tracking;
  // What is pushed, in order: 'r' read-only buffer, 'w' the same buffer writable.
  const char* pushes;
  // Expected events, as 'R' (the buffer's read event) and 'W' (its write event).
  const char* waits;
  const char* records;
};

class BuilderTest : public LaunchTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(BuilderTest, GathersBufferEventsOnlyInMultiStreamMode) {
  const PushCase& c = GetParam();
  if (!c.event_tracking) ctx->disable_event_tracking();
  auto stream = ctx->default_stream();
  auto buffer = stream->alloc_zeros<std::uint32_t>(4);
  ASSERT_TRUE(buffer.ok());
  std::optional<DriverResult<Shared<CudaStream>>> extra;
  if (c.multi_stream) extra.emplace(ctx->new_stream());

  CudaFunction add = kernel("add_u32");
  LaunchArgs builder = stream->launch_builder(add);
  for (const char* p = c.pushes; *p; ++p) {
    if (*p == 'r') builder.arg(buffer.value());
    if (*p == 'w') builder.arg_mut(buffer.value());
  }
  auto names = [&](std::span<const CudaEvent* const> events) {
    std::string text;
    for (const CudaEvent* e : events)
      text += e == &*buffer.value().read_event() ? 'R' : e == &*buffer.value().write_event() ? 'W' : '?';
    return text;
  };
  if (c.event_tracking) {
    EXPECT_EQ(names(builder.waits()), c.waits);
    EXPECT_EQ(names(builder.records()), c.records);
  } else {
    EXPECT_TRUE(builder.waits().empty());
    EXPECT_TRUE(builder.records().empty());
  }
  ASSERT_EQ(builder.args().size(), std::string(c.pushes).size());
  for (void* address : builder.args()) EXPECT_EQ(address, &buffer.value().device_ptr());
  EXPECT_FALSE(builder.timing_flags().has_value());
}

INSTANTIATE_TEST_SUITE_P(Pushes, BuilderTest,
                         ::testing::Values(PushCase{"single_read", false, true, "r", "", ""},
                                           PushCase{"single_write", false, true, "w", "", ""},
                                           PushCase{"multi_read", true, true, "r", "W", "R"},
                                           PushCase{"multi_write", true, true, "w", "RW", "W"},
                                           PushCase{"multi_read_then_write", true, true, "rw", "WRW", "RW"},
                                           PushCase{"multi_untracked", true, false, "rw", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LaunchTest, PlainValuesArePassedByAddress) {
  auto stream = ctx->default_stream();
  auto out = stream->alloc<std::uint32_t>(1000);
  ASSERT_TRUE(out.ok());
  const std::uint32_t value = 0xC0FFEEu;
  const std::uint32_t n = 1000;
  CudaFunction fill = kernel("fill_u32");
  LaunchArgs builder = stream->launch_builder(fill);
  builder.arg_mut(out.value()).arg(value).arg(n);
  EXPECT_EQ(builder.args()[1], &value);
  EXPECT_EQ(builder.args()[2], &n);
  auto launched = builder.launch(LaunchConfig{{1, 1, 1}, {1024, 1, 1}, 0});
  ASSERT_TRUE(launched.ok());
  EXPECT_FALSE(launched.value().has_value());
  auto back = stream->memcpy_dtov(out.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), std::vector<std::uint32_t>(1000, value));
}

// The builder keeps a few parameters in place and moves them to the heap past
// that: every address stays, in order, across the move.
TEST_F(LaunchTest, ManyParametersKeepTheirAddressesInOrder) {
  auto stream = ctx->default_stream();
  CudaFunction fill = kernel("fill_u32");
  LaunchArgs builder = stream->launch_builder(fill);
  std::array<std::uint32_t, 20> values{};
  for (const std::uint32_t& value : values) builder.arg(value);
  ASSERT_EQ(builder.args().size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(builder.args()[i], &values[i]) << "parameter " << i;
}

TEST_F(LaunchTest, KernelsOnTwoStreamsAreOrderedByTheBufferEvents) {
  auto producer = ctx->new_stream();
  auto consumer = ctx->new_stream();
  ASSERT_TRUE(producer.ok() && consumer.ok());
  const std::uint32_t n = 3000, seven = 7;
  auto source = producer.value()->alloc<std::uint32_t>(n);
  auto target = consumer.value()->alloc<std::uint32_t>(n);
  ASSERT_TRUE(source.ok() && target.ok());
  CudaFunction fill = kernel("fill_u32");
  CudaFunction add = kernel("add_u32");
  const LaunchConfig shape{{(n + 1023) / 1024, 1, 1}, {1024, 1, 1}, 0};
  ASSERT_TRUE(producer.value()->launch_builder(fill).arg_mut(source.value()).arg(seven).arg(n).launch(shape).ok());
  ASSERT_TRUE(
      consumer.value()->launch_builder(add).arg(source.value()).arg_mut(target.value()).arg(n).launch(shape).ok());
  auto back = consumer.value()->memcpy_dtov(target.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), std::vector<std::uint32_t>(n, seven + 1));
}

TEST_F(LaunchTest, TimingEventsComeBackOnlyWhenAsked) {
  auto stream = ctx->default_stream();
  CudaFunction empty = kernel("empty_kernel");
  auto timed = stream->launch_builder(empty).record_kernel_launch(CU_EVENT_DEFAULT).launch(LaunchConfig{});
  ASSERT_TRUE(timed.ok());
  ASSERT_TRUE(timed.value().has_value());
  auto& [start, end] = *timed.value();
  auto elapsed = start.elapsed_ms(end);
  ASSERT_TRUE(elapsed.ok());
  EXPECT_GE(elapsed.value(), 0.0f);
}

TEST_F(LaunchTest, AFailedWaitSkipsTheKernelAndTheRecords) {
  auto extra = ctx->new_stream();
  ASSERT_TRUE(extra.ok());
  auto stream = ctx->default_stream();
  auto buffer = stream->alloc_zeros<std::uint32_t>(4);
  ASSERT_TRUE(buffer.ok());
  const std::uint32_t n = 4, nine = 9;
  CudaFunction fill = kernel("fill_u32");
  fail_call("cuStreamWaitEvent", 2, CUDA_ERROR_INVALID_HANDLE);
  std::optional<DriverResult<TimingEvents>> launched;
  Calls calls = traced([&] {
    launched.emplace(stream->launch_builder(fill).arg_mut(buffer.value()).arg(nine).arg(n).launch(LaunchConfig{}));
  });
  ASSERT_FALSE(launched->ok());
  EXPECT_EQ(launched->error().code(), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(only(calls, {"cuStreamWaitEvent", "cuLaunchKernel", "cuEventRecord"}),
            (Calls{"cuStreamWaitEvent", "cuStreamWaitEvent"}));
  auto back = stream->memcpy_dtov(buffer.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), std::vector<std::uint32_t>(4, 0));
}

TEST_F(LaunchTest, AMissingKernelAnswersNotFoundAndLeavesThePendingError) {
  ctx->record_err(CUDA_ERROR_LAUNCH_FAILED);
  auto missing = module->load_function("no_such_kernel");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), CUDA_ERROR_NOT_FOUND);
  auto pending = ctx->check_err();
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().code(), CUDA_ERROR_LAUNCH_FAILED);
}

TEST_F(LaunchTest, AModuleLoadsFromItsImageBytesToo) {
  std::ifstream file(test_kernels_path(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  auto loaded = ctx->load_module(Ptx::from_image(std::move(bytes)));
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded.value()->load_function("empty_kernel").ok());
}

TEST_F(LaunchTest, AMissingModuleFileIsTheDriversError) {
  auto loaded = ctx->load_module(Ptx::from_file("/nonexistent/module.so"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().code(), CUDA_SUCCESS);
}

struct UnpassableText {
  const char* name;
  std::function<void(GpuTest&, CudaModule&, CudaContext&)> attempt;
};

class UnpassableTextTest : public LaunchTest, public ::testing::WithParamInterface<UnpassableText> {};

TEST_P(UnpassableTextTest, IsAFatalFailure) { EXPECT_THROW(GetParam().attempt(*this, *module, *ctx), FatalFailure); }

INSTANTIATE_TEST_SUITE_P(
    Texts, UnpassableTextTest,
    ::testing::Values(UnpassableText{"kernel_name_with_nul",
                                     [](GpuTest&, CudaModule& m, CudaContext&) {
                                       (void)m.load_function(std::string_view("empty_kernel\0x", 14));
                                     }},
                      UnpassableText{"source_with_nul",
                                     [](GpuTest&, CudaModule&, CudaContext& c) {
                                       (void)c.load_module(Ptx::from_src(std::string("abc\0def", 7)));
                                     }},
                      UnpassableText{"path_with_nul",
                                     [](GpuTest&, CudaModule&, CudaContext& c) {
                                       (void)c.load_module(Ptx::from_file(std::string("/tmp/a\0b", 8)));
                                     }},
                      UnpassableText{"path_not_utf8",
                                     [](GpuTest&, CudaModule&, CudaContext& c) {
                                       (void)c.load_module(Ptx::from_file("/tmp/\xff\xfe.so"));
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

struct KernelQuery {
  const char* name;
  // The query's status and, on success, its answer as one number.
  std::function<std::pair<CUresult, std::int64_t>(const CudaFunction&, const CudaStream&)> ask;
  CUresult expected;
};

template <class T>
std::pair<CUresult, std::int64_t> answer(const DriverResult<T>& r, std::int64_t (*number)(const T&)) {
  if (!r.ok()) return {r.error().code(), 0};
  return {CUDA_SUCCESS, number(r.value())};
}

class KernelQueryTest : public LaunchTest, public ::testing::WithParamInterface<KernelQuery> {};

TEST_P(KernelQueryTest, PassesTheArgumentsAndReturnsTheDriversAnswer) {
  CudaFunction fill = kernel("fill_u32");
  auto stream = ctx->default_stream();
  auto [status, value] = GetParam().ask(fill, *stream);
  EXPECT_EQ(status, GetParam().expected);
  if (status == CUDA_SUCCESS) EXPECT_GT(value, 0);
}

const LaunchConfig kQueryShape{{4, 1, 1}, {256, 1, 1}, 0};
const LaunchConfig kEmptyBlock{{4, 1, 1}, {0, 1, 1}, 0};

INSTANTIATE_TEST_SUITE_P(
    Queries, KernelQueryTest,
    ::testing::Values(
        KernelQuery{"active_blocks",
                    [](const CudaFunction& f, const CudaStream&) {
                      return answer<std::int32_t>(f.occupancy_max_active_blocks_per_multiprocessor(256, 0),
                                                  [](const std::int32_t& v) { return std::int64_t(v); });
                    },
                    CUDA_SUCCESS},
        KernelQuery{"active_blocks_zero_block",
                    [](const CudaFunction& f, const CudaStream&) {
                      return answer<std::int32_t>(f.occupancy_max_active_blocks_per_multiprocessor(0, 0, 0u),
                                                  [](const std::int32_t& v) { return std::int64_t(v); });
                    },
                    CUDA_ERROR_INVALID_VALUE},
        KernelQuery{"dynamic_smem",
                    [](const CudaFunction& f, const CudaStream&) {
                      return answer<std::uint64_t>(f.occupancy_available_dynamic_smem_per_block(2, 128),
                                                   [](const std::uint64_t& v) { return std::int64_t(v); });
                    },
                    CUDA_SUCCESS},
        KernelQuery{"potential_block_size",
                    [](const CudaFunction& f, const CudaStream&) {
                      return answer<std::pair<std::int32_t, std::int32_t>>(
                          f.occupancy_max_potential_block_size(nullptr, 0, 0),
                          [](const std::pair<std::int32_t, std::int32_t>& v) { return std::int64_t(v.second); });
                    },
                    CUDA_SUCCESS},
        KernelQuery{"active_clusters",
                    [](const CudaFunction& f, const CudaStream& s) {
                      return answer<std::int32_t>(f.occupancy_max_active_clusters(kQueryShape, s),
                                                  [](const std::int32_t& v) { return std::int64_t(v); });
                    },
                    CUDA_SUCCESS},
        KernelQuery{"active_clusters_empty_block",
                    [](const CudaFunction& f, const CudaStream& s) {
                      return answer<std::int32_t>(f.occupancy_max_active_clusters(kEmptyBlock, s),
                                                  [](const std::int32_t& v) { return std::int64_t(v); });
                    },
                    CUDA_ERROR_INVALID_VALUE},
        KernelQuery{"potential_cluster_size",
                    [](const CudaFunction& f, const CudaStream& s) {
                      return answer<std::int32_t>(f.occupancy_max_potential_cluster_size(kQueryShape, s),
                                                  [](const std::int32_t& v) { return std::int64_t(v); });
                    },
                    CUDA_SUCCESS},
        KernelQuery{"bad_attribute",
                    [](const CudaFunction& f, const CudaStream&) {
                      auto r = f.set_attribute(-5, 1);
                      return std::pair<CUresult, std::int64_t>(r.ok() ? CUDA_SUCCESS : r.error().code(), 1);
                    },
                    CUDA_ERROR_INVALID_VALUE},
        KernelQuery{"cache_config",
                    [](const CudaFunction& f, const CudaStream&) {
                      auto r = f.set_function_cache_config(1);
                      return std::pair<CUresult, std::int64_t>(r.ok() ? CUDA_SUCCESS : r.error().code(), 1);
                    },
                    CUDA_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::gpu::testing
