// Teardowns cannot return errors: a failing release call lands in the
// context's pending-error slot, is reported once by the next operation, and
// the rest of the teardown still runs.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "gpu/driver/safe/external_memory/external_memory.h"
#include "gpu/driver/safe/graph/stream_capture.h"
#include "gpu/driver/sys/driver_wrappers.h"
#include "gpu_test_support.h"
#include "memfd.h"

namespace vorn::gpu::testing {
namespace {

// Comparing the pending error with this code shows that the recorded failure is the injected one
// and not a side effect of the build.
constexpr CUresult kInjected = CUDA_ERROR_ECC_UNCORRECTABLE;

// Builds an object on `ctx`; dropping the holder runs its teardown.
using Build = std::function<std::shared_ptr<void>(const Shared<CudaContext>& ctx)>;

// Checks with EXPECT because gtest's ASSERT macros need a function returning void. The single
// memset keeps the capture from being empty, which would yield no graph to tear down.
std::shared_ptr<void> captured_graph(const Shared<CudaContext>& ctx) {
  auto stream = ctx->new_stream();
  EXPECT_TRUE(stream.ok());
  auto buffer = stream.value()->alloc_zeros<std::uint8_t>(64);
  EXPECT_TRUE(buffer.ok() && stream.value()->synchronize().ok());
  EXPECT_TRUE(begin_capture(*stream.value(), CU_STREAM_CAPTURE_MODE_GLOBAL).ok());
  EXPECT_EQ(sys::cuMemsetD8Async(buffer->device_ptr(), 9, 64, stream.value()->handle()), CUDA_SUCCESS);
  auto graph = end_capture(stream.value(), 0);
  EXPECT_TRUE(graph.ok() && graph.value().has_value());
  // The buffer goes now; the graph keeps its stream alive.
  return std::make_shared<CudaGraph>(std::move(*graph.value()));
}

// Calling map_all on an rvalue hands the imported memory over to the mapping, so the returned
// holder alone answers for releasing both.
std::shared_ptr<void> mapped_buffer(const Shared<CudaContext>& ctx) {
  auto imported = import_external_memory(*ctx, memfd_with(4096), 4096);
  EXPECT_TRUE(imported.ok());
  auto mapped = std::move(imported.value()).map_all();
  EXPECT_TRUE(mapped.ok());
  return std::make_shared<MappedBuffer>(std::move(mapped.value()));
}

// One case: how to build the object, which of its release calls to break, and the full list of
// calls expected despite that.
struct TeardownFault {
  const char* object;
  Build build;
  const char* failing_call;
  std::vector<std::string> releases;  // the teardown's release calls, in order
};
// gtest finds this by argument-dependent lookup and prints the object's name instead of the
// struct's raw bytes.
void PrintTo(const TeardownFault& c, std::ostream* os) { *os << c.object; }

class TeardownFaultTest : public GpuTest, public ::testing::WithParamInterface<TeardownFault> {};

// The order matters: the build must finish and leave no pending error before the fault is armed,
// so that the fault can only hit the teardown. The test holds the sole reference, so the reset
// runs the whole teardown inside the trace.
TEST_P(TeardownFaultTest, FailureIsPendingOnceAndTheRestStillRuns) {
  const TeardownFault& c = GetParam();
  std::shared_ptr<void> object = c.build(ctx);
  ASSERT_TRUE(object);
  ASSERT_TRUE(ctx->check_err().ok());
  fail_call(c.failing_call, 1, kInjected);
  std::vector<std::string> calls = traced([&] { object.reset(); });
  // The failing call is in the expected list too. Exact equality rules out a skipped step, a
  // changed order and a repeated release after the failure.
  EXPECT_EQ(only(calls, c.releases), c.releases);
  auto pending = ctx->check_err();
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().code(), kInjected);
  EXPECT_TRUE(ctx->check_err().ok());  // reported once
}

// The executable form goes first, then the graph it was instantiated from.
const std::vector<std::string> kGraphReleases = {"cuGraphExecDestroy", "cuGraphDestroy"};
// The wait comes before anything is freed, so that work still using the buffer is ordered ahead of
// the release; the event goes last, after the wait that needs it.
const std::vector<std::string> kMappedReleases = {"cuStreamWaitEvent", "cuMemFree_v2", "cuDestroyExternalMemory",
                                                  "cuEventDestroy_v2"};

// Each release call is broken in turn, two for the graph and four for the mapped buffer. The
// object and the failing call together make a unique test name, such as Graph_cuGraphDestroy,
// using only the letters, digits and underscores gtest accepts.
INSTANTIATE_TEST_SUITE_P(
    Objects, TeardownFaultTest,
    ::testing::Values(TeardownFault{"Graph", captured_graph, "cuGraphExecDestroy", kGraphReleases},
                      TeardownFault{"Graph", captured_graph, "cuGraphDestroy", kGraphReleases},
                      TeardownFault{"MappedBuffer", mapped_buffer, "cuStreamWaitEvent", kMappedReleases},
                      TeardownFault{"MappedBuffer", mapped_buffer, "cuMemFree_v2", kMappedReleases},
                      TeardownFault{"MappedBuffer", mapped_buffer, "cuDestroyExternalMemory", kMappedReleases},
                      TeardownFault{"MappedBuffer", mapped_buffer, "cuEventDestroy_v2", kMappedReleases}),
    [](const auto& info) { return std::string(info.param.object) + "_" + info.param.failing_call; });

}  // namespace
}  // namespace vorn::gpu::testing
