// Stream capture into a graph, instantiation and replay.
#include "driver_test_support.h"

namespace softgpu_test {
namespace {

class CaptureTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    CU_ASSERT(cuStreamCreate(&stream_, CU_STREAM_NON_BLOCKING));
    CU_ASSERT(cuMemAlloc_v2(&counter_, sizeof(unsigned)));
    CU_ASSERT(cuMemsetD8_v2(counter_, 0, sizeof(unsigned)));
  }
  void TearDown() override {
    CU_EXPECT(cuMemFree_v2(counter_));
    CU_EXPECT(cuStreamDestroy_v2(stream_));
    DriverTest::TearDown();
  }
  CUresult add_one(CUstream stream) {
    void* args[] = {&counter_};
    return cuLaunchKernel(kernel("add_one"), 1, 1, 1, 1, 1, 1, 0, stream, args, nullptr);
  }
  unsigned counter() {
    unsigned value = 0;
    EXPECT_EQ(cuMemcpyDtoH_v2(&value, counter_, sizeof value), CUDA_SUCCESS);
    return value;
  }
  CUstreamCaptureStatus capture_status() {
    CUstreamCaptureStatus status = -1;
    EXPECT_EQ(cuStreamIsCapturing(stream_, &status), CUDA_SUCCESS);
    return status;
  }

  CUstream stream_ = nullptr;
  CUdeviceptr counter_ = 0;
};

// Captured work does not run; each launch of the instantiated graph replays
// all of it, in order, with the parameter values of the capture.
TEST_F(CaptureTest, CapturedWorkRunsOnlyWhenTheGraphIsLaunched) {
  CUdeviceptr last = 0;
  CU_ASSERT(cuMemAlloc_v2(&last, sizeof(unsigned)));
  CUevent captured_event = nullptr;
  CU_ASSERT(cuEventCreate(&captured_event, CU_EVENT_DISABLE_TIMING));

  EXPECT_EQ(capture_status(), CU_STREAM_CAPTURE_STATUS_NONE);
  CU_ASSERT(cuStreamBeginCapture_v2(stream_, CU_STREAM_CAPTURE_MODE_GLOBAL));
  EXPECT_EQ(capture_status(), CU_STREAM_CAPTURE_STATUS_ACTIVE);
  CU_ASSERT(add_one(stream_));
  CU_ASSERT(add_one(stream_));
  CU_ASSERT(cuEventRecord(captured_event, stream_));
  CUdeviceptr from = counter_, to = last;
  void* copy_args[] = {&from, &to};
  CU_ASSERT(cuLaunchKernel(kernel("copy_word"), 1, 1, 1, 1, 1, 1, 0, stream_, copy_args, nullptr));
  to = 0;  // the capture keeps the values it was given
  CUgraph graph = nullptr;
  CU_ASSERT(cuStreamEndCapture(stream_, &graph));
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(capture_status(), CU_STREAM_CAPTURE_STATUS_NONE);
  EXPECT_EQ(counter(), 0u) << "captured work ran during the capture";

  CUgraphExec exec = nullptr;
  CU_ASSERT(cuGraphInstantiateWithFlags(&exec, graph, 0));
  for (int replay = 1; replay <= 3; ++replay) {
    CU_ASSERT(cuGraphLaunch(exec, stream_));
    CU_ASSERT(cuStreamSynchronize(stream_));
    EXPECT_EQ(counter(), 2u * replay);
    unsigned copied = 0;
    CU_ASSERT(cuMemcpyDtoH_v2(&copied, last, sizeof copied));
    EXPECT_EQ(copied, 2u * replay) << "the copy ran out of order in replay " << replay;
  }
  CU_ASSERT(cuEventSynchronize(captured_event));  // recorded again by each replay
  // A graph launched on another stream runs there; the legacy stream too.
  CU_ASSERT(cuGraphLaunch(exec, nullptr));
  CU_ASSERT(cuCtxSynchronize());
  EXPECT_EQ(counter(), 8u);

  CU_ASSERT(cuGraphExecDestroy(exec));
  CU_ASSERT(cuGraphDestroy(graph));
  CU_ASSERT(cuEventDestroy_v2(captured_event));
  CU_ASSERT(cuMemFree_v2(last));
}

// An event destroyed while a graph still records it is not handed out again
// by later creations: the graph's replay marks a point of its own, which no
// new event may take over.
TEST_F(CaptureTest, AnEventAGraphStillRecordsIsNotHandedOutAgain) {
  CUevent recorded_by_graph = nullptr;
  CU_ASSERT(cuEventCreate(&recorded_by_graph, CU_EVENT_DISABLE_TIMING));
  CU_ASSERT(cuStreamBeginCapture_v2(stream_, CU_STREAM_CAPTURE_MODE_GLOBAL));
  CU_ASSERT(add_one(stream_));
  CU_ASSERT(cuEventRecord(recorded_by_graph, stream_));
  CUgraph graph = nullptr;
  CU_ASSERT(cuStreamEndCapture(stream_, &graph));
  CUgraphExec exec = nullptr;
  CU_ASSERT(cuGraphInstantiateWithFlags(&exec, graph, 0));
  CU_ASSERT(cuEventDestroy_v2(recorded_by_graph));

  constexpr int kEvents = 8;  // more than one, so that any reuse would show
  CUevent fresh[kEvents] = {};
  for (CUevent& event : fresh) {
    CU_ASSERT(cuEventCreate(&event, CU_EVENT_DISABLE_TIMING));
    CU_ASSERT(cuEventRecord(event, nullptr));
  }
  CU_ASSERT(cuCtxSynchronize());
  CUstream held = nullptr;
  CU_ASSERT(cuStreamCreate(&held, CU_STREAM_NON_BLOCKING));
  {
    Gate gate(kernel("wait_for_gate"));
    CU_ASSERT(gate.hold(held));
    CU_ASSERT(cuGraphLaunch(exec, held));  // records the destroyed event behind the gate
    for (CUevent event : fresh) EXPECT_EQ(cuEventQuery(event), CUDA_SUCCESS) << "a new event took the graph's one";
  }
  CU_ASSERT(cuStreamSynchronize(held));
  EXPECT_EQ(counter(), 1u);
  for (CUevent event : fresh) CU_ASSERT(cuEventDestroy_v2(event));
  CU_ASSERT(cuGraphExecDestroy(exec));
  CU_ASSERT(cuGraphDestroy(graph));
  CU_ASSERT(cuStreamDestroy_v2(held));
}

// The driver forbids synchronizing or querying a capturing stream: the call
// answers CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED and invalidates the capture,
// whose end then answers CUDA_ERROR_STREAM_CAPTURE_INVALIDATED with no graph.
TEST_F(CaptureTest, SynchronizingDuringCaptureInvalidatesIt) {
  using Call = CUresult (*)(CUstream);
  const Call forbidden[] = {&cuStreamSynchronize, &cuStreamQuery};
  for (Call call : forbidden) {
    CU_ASSERT(cuStreamBeginCapture_v2(stream_, CU_STREAM_CAPTURE_MODE_RELAXED));
    CU_ASSERT(add_one(stream_));
    EXPECT_EQ(call(stream_), CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED);
    EXPECT_EQ(capture_status(), CU_STREAM_CAPTURE_STATUS_INVALIDATED);
    CUgraph graph = reinterpret_cast<CUgraph>(this);
    EXPECT_EQ(cuStreamEndCapture(stream_, &graph), CUDA_ERROR_STREAM_CAPTURE_INVALIDATED);
    EXPECT_EQ(graph, nullptr);
  }
  EXPECT_EQ(counter(), 0u);
}

// A stream that waits for an event recorded in a capture joins it (a fork);
// its work goes into the same graph, and the capture ends only once the
// origin stream has waited for the forked stream's last work (a join).
TEST_F(CaptureTest, ForkedStreamsJoinTheCaptureAndMustJoinBack) {
  CUstream other = nullptr;
  CU_ASSERT(cuStreamCreate(&other, CU_STREAM_NON_BLOCKING));
  CUevent forked = nullptr, joined = nullptr;
  CU_ASSERT(cuEventCreate(&forked, CU_EVENT_DISABLE_TIMING));
  CU_ASSERT(cuEventCreate(&joined, CU_EVENT_DISABLE_TIMING));
  for (bool join_back : {true, false}) {
    CU_ASSERT(cuStreamBeginCapture_v2(stream_, CU_STREAM_CAPTURE_MODE_GLOBAL));
    CU_ASSERT(add_one(stream_));
    CU_ASSERT(cuEventRecord(forked, stream_));
    CU_ASSERT(cuStreamWaitEvent(other, forked, 0));
    CUstreamCaptureStatus other_status = -1;
    CU_ASSERT(cuStreamIsCapturing(other, &other_status));
    EXPECT_EQ(other_status, CU_STREAM_CAPTURE_STATUS_ACTIVE) << "the waiting stream joined the capture";
    CU_ASSERT(add_one(other));
    CU_ASSERT(add_one(stream_));
    if (join_back) {
      CU_ASSERT(cuEventRecord(joined, other));
      CU_ASSERT(cuStreamWaitEvent(stream_, joined, 0));
    }
    CUgraph graph = nullptr;
    if (!join_back) {
      EXPECT_EQ(cuStreamEndCapture(stream_, &graph), CUDA_ERROR_STREAM_CAPTURE_UNJOINED);
      EXPECT_EQ(graph, nullptr);
    } else {
      CU_ASSERT(cuStreamEndCapture(stream_, &graph));
      CUgraphExec exec = nullptr;
      CU_ASSERT(cuGraphInstantiateWithFlags(&exec, graph, 0));
      CU_ASSERT(cuGraphLaunch(exec, stream_));
      CU_ASSERT(cuStreamSynchronize(stream_));
      EXPECT_EQ(counter(), 3u) << "the forked stream's work is part of the graph";
      CU_ASSERT(cuGraphExecDestroy(exec));
      CU_ASSERT(cuGraphDestroy(graph));
    }
    CU_ASSERT(cuStreamIsCapturing(other, &other_status));
    EXPECT_EQ(other_status, CU_STREAM_CAPTURE_STATUS_NONE) << "the forked stream leaves with the capture";
    EXPECT_EQ(counter(), 3u) << "captured work ran outside the graph";
  }
  CU_ASSERT(cuEventDestroy_v2(forked));
  CU_ASSERT(cuEventDestroy_v2(joined));
  CU_ASSERT(cuStreamDestroy_v2(other));
}

TEST_F(CaptureTest, CaptureStateErrors) {
  CUgraph graph = nullptr;
  EXPECT_EQ(cuStreamEndCapture(stream_, &graph), CUDA_ERROR_ILLEGAL_STATE) << "no capture was begun";
  EXPECT_EQ(cuStreamBeginCapture_v2(nullptr, CU_STREAM_CAPTURE_MODE_GLOBAL), CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED)
      << "the legacy stream cannot be captured";
  EXPECT_EQ(cuStreamBeginCapture_v2(stream_, 7), CUDA_ERROR_INVALID_VALUE);
  CU_ASSERT(cuStreamBeginCapture_v2(stream_, CU_STREAM_CAPTURE_MODE_GLOBAL));
  EXPECT_EQ(cuStreamBeginCapture_v2(stream_, CU_STREAM_CAPTURE_MODE_GLOBAL), CUDA_ERROR_ILLEGAL_STATE);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED) << "while any stream is capturing";
  CU_ASSERT(add_one(stream_));
  CU_ASSERT(cuStreamEndCapture(stream_, &graph));
  CUgraphExec exec = nullptr;
  EXPECT_EQ(cuGraphInstantiateWithFlags(&exec, reinterpret_cast<CUgraph>(&exec), 0), CUDA_ERROR_INVALID_VALUE);
  CU_ASSERT(cuGraphInstantiateWithFlags(&exec, graph, 0));
  CU_ASSERT(cuGraphExecDestroy(exec));
  EXPECT_EQ(cuGraphLaunch(exec, stream_), CUDA_ERROR_INVALID_HANDLE);
  CU_ASSERT(cuGraphDestroy(graph));
  EXPECT_EQ(cuGraphDestroy(graph), CUDA_ERROR_INVALID_VALUE);
}

}  // namespace
}  // namespace softgpu_test
