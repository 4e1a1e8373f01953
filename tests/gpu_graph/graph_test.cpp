// Stream capture: captured copies and kernels replay on every launch with the
// host data of that moment; an empty capture gives no graph; a graph whose
// instantiation fails is not left behind.
#include <cstdint>
#include <numeric>
#include <vector>

#include "gpu/driver/safe/graph/stream_capture.h"
#include "gpu/driver/sys/driver_wrappers.h"
#include "gpu_test_support.h"
#include "softgpu/control.h"

namespace vorn::gpu::testing {
namespace {

// Graphs and executable graphs alive (the driver counts each kind apart).
std::int64_t live_graphs() {
  return softgpu::control::live_objects("graphs") + softgpu::control::live_objects("graph_execs");
}

class GraphTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the next line would use a context that may not exist.
    if (HasFatalFailure()) return;
    auto created = ctx->new_stream();  // the legacy stream cannot be captured
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    stream = std::move(created).value();
  }
  void TearDown() override {
    // Dropped by hand: as a member it would otherwise live until the fixture object is destroyed,
    // which is after GpuTest::TearDown has run.
    stream.reset();
    GpuTest::TearDown();
  }

  Shared<CudaStream> stream;
};

TEST_F(GraphTest, CapturedCopiesAndKernelReplayTwice) {
  constexpr std::uint32_t kN = 300;
  auto module = load(test_kernels_path());
  ASSERT_TRUE(module);
  auto add = module->load_function("add_u32");
  ASSERT_TRUE(add.ok());
  auto a = stream->alloc_zeros<std::uint32_t>(kN);
  auto b = stream->alloc_zeros<std::uint32_t>(kN);
  auto c = stream->alloc_zeros<std::uint32_t>(kN);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // Waits for the work the allocations put on the stream, so that capture starts with the stream
  // idle.
  ASSERT_TRUE(stream->synchronize().ok());
  const std::int64_t graphs_before = live_graphs();

  // The capture records the addresses of these two vectors, so they must not be resized,
  // reassigned or destroyed while the graph can still be launched.
  std::vector<std::uint32_t> source(kN, 0);
  std::vector<std::uint32_t> result(kN, 0);
  const std::size_t bytes = kN * sizeof(std::uint32_t);
  // The block count rounds up: (300 + 127) / 128 = 3 blocks of 128 threads, 384 threads for 300
  // elements. The kernel also receives kN, the real element count.
  const LaunchConfig shape{{(kN + 127) / 128, 1, 1}, {128, 1, 1}, 0};

  ASSERT_TRUE(begin_capture(*stream, CU_STREAM_CAPTURE_MODE_GLOBAL).ok());
  auto during = capture_status(*stream);
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during.value(), CU_STREAM_CAPTURE_STATUS_ACTIVE);
  // The four recorded steps form a chain on one stream: host to a, kernel from a to b, b to c, c
  // to host. Each reads what the one before wrote, so a lost or reordered step shows in the final
  // result.
  ASSERT_EQ(sys::cuMemcpyHtoDAsync_v2(a->device_ptr(), source.data(), bytes, stream->handle()), CUDA_SUCCESS);
  ASSERT_TRUE(stream->launch_builder(add.value()).arg(a.value()).arg_mut(b.value()).arg(kN).launch(shape).ok());
  ASSERT_EQ(sys::cuMemcpyDtoDAsync_v2(c->device_ptr(), b->device_ptr(), bytes, stream->handle()), CUDA_SUCCESS);
  ASSERT_EQ(sys::cuMemcpyDtoHAsync_v2(result.data(), c->device_ptr(), bytes, stream->handle()), CUDA_SUCCESS);
  auto ended = end_capture(stream, 0);
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  ASSERT_TRUE(ended.value().has_value());
  CudaGraph graph = std::move(*ended.value());
  EXPECT_TRUE(graph.stream().same_as(stream));
  auto after = capture_status(*stream);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value(), CU_STREAM_CAPTURE_STATUS_NONE);

  // Nothing ran while capturing.
  ASSERT_TRUE(stream->synchronize().ok());
  // The source was all zeros while capturing and the kernel adds one, so a chain that had really
  // run would have left ones here. Zeros therefore prove that it was only recorded.
  EXPECT_EQ(result, std::vector<std::uint32_t>(kN, 0));

  // Each round refills the source in place, keeping its address, with a different base. Round 1
  // sends 1000 to 1299 and expects 1001 to 1300; round 2 starts at 2000 and expects 2001 onwards,
  // so data kept from the capture or from the first launch would fail.
  for (std::uint32_t round : {1u, 2u}) {
    std::iota(source.begin(), source.end(), round * 1000);
    ASSERT_TRUE(graph.launch().ok()) << "round " << round;
    ASSERT_TRUE(stream->synchronize().ok());
    std::vector<std::uint32_t> expected(kN);
    std::iota(expected.begin(), expected.end(), round * 1000 + 1);
    EXPECT_EQ(result, expected) << "round " << round;
  }

  EXPECT_EQ(live_graphs(), graphs_before + 2);  // the graph and its executable form
  { CudaGraph released = std::move(graph); }
  // Leaving the scope above destroys the moved-to graph, which must release both objects.
  EXPECT_EQ(live_graphs(), graphs_before);
  EXPECT_TRUE(ctx->check_err().ok());
}

TEST_F(GraphTest, EmptyCaptureGivesNoGraphAndInstantiatesNothing) {
  const std::int64_t graphs_before = live_graphs();
  ASSERT_TRUE(begin_capture(*stream, CU_STREAM_CAPTURE_MODE_RELAXED).ok());
  // The ASSERT in the lambda returns from the lambda only, so the checks after it still run.
  std::vector<std::string> calls = traced([&] {
    auto ended = end_capture(stream, 0);
    ASSERT_TRUE(ended.ok()) << ended.error().to_string();
    EXPECT_FALSE(ended.value().has_value());
  });
  // The filter lets both names through, so equality with the first alone shows that capture was
  // ended and that instantiation was never attempted.
  EXPECT_EQ(only(calls, {"cuStreamEndCapture", "cuGraphInstantiateWithFlags"}),
            std::vector<std::string>{"cuStreamEndCapture"});
  EXPECT_EQ(live_graphs(), graphs_before);
}

TEST_F(GraphTest, FailedInstantiationDestroysTheCapturedGraph) {
  auto buffer = stream->alloc_zeros<std::uint32_t>(4);
  ASSERT_TRUE(buffer.ok());
  ASSERT_TRUE(stream->synchronize().ok());
  const std::int64_t graphs_before = live_graphs();
  ASSERT_TRUE(begin_capture(*stream, CU_STREAM_CAPTURE_MODE_GLOBAL).ok());
  // One recorded memset makes the capture non-empty; an empty one would return before
  // instantiation and never reach the injected failure.
  ASSERT_EQ(sys::cuMemsetD8Async(buffer->device_ptr(), 1, buffer->num_bytes(), stream->handle()), CUDA_SUCCESS);
  fail_call("cuGraphInstantiateWithFlags", 1, CUDA_ERROR_OUT_OF_MEMORY);
  auto ended = end_capture(stream, 0);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().code(), CUDA_ERROR_OUT_OF_MEMORY);
  // By the time instantiation fails, ending the capture has already produced a graph, so
  // end_capture has to destroy it before returning the error.
  EXPECT_EQ(live_graphs(), graphs_before);
  // The failure went back to the caller and must not be left pending in the context as well.
  EXPECT_TRUE(ctx->check_err().ok());
}

TEST_F(GraphTest, CaptureOperationsReportAPendingErrorFirst) {
  // Each binds the context first, so an error left by an earlier teardown comes out here.
  ctx->record_err(CUDA_ERROR_LAUNCH_FAILED);
  auto begun = begin_capture(*stream, CU_STREAM_CAPTURE_MODE_GLOBAL);
  ASSERT_FALSE(begun.ok());
  EXPECT_EQ(begun.error().code(), CUDA_ERROR_LAUNCH_FAILED);
  auto status = capture_status(*stream);
  // Success here also shows that the failed begin took the pending error out of the context;
  // otherwise this call would report it again.
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value(), CU_STREAM_CAPTURE_STATUS_NONE);  // the failed begin started nothing
}

}  // namespace
}  // namespace vorn::gpu::testing
