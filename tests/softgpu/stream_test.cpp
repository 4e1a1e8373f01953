// Streams and events: in-order queues that run asynchronously to the host,
// ordered against each other only through events and the legacy stream.
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "driver_test_support.h"

namespace softgpu_test {
namespace {

class StreamTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    CU_ASSERT(cuStreamCreate(&first_, CU_STREAM_NON_BLOCKING));
    CU_ASSERT(cuStreamCreate(&second_, CU_STREAM_NON_BLOCKING));
    CU_ASSERT(cuMemAlloc_v2(&words_, 4 * sizeof(unsigned)));
    CU_ASSERT(cuMemsetD8_v2(words_, 0, 4 * sizeof(unsigned)));
  }
  void TearDown() override {
    CU_EXPECT(cuMemFree_v2(words_));
    CU_EXPECT(cuStreamDestroy_v2(first_));
    CU_EXPECT(cuStreamDestroy_v2(second_));
    DriverTest::TearDown();
  }

  CUdeviceptr word(unsigned i) const { return words_ + i * sizeof(unsigned); }
  CUresult store(CUstream stream, unsigned i, unsigned value) {
    CUdeviceptr out = word(i);
    void* args[] = {&out, &value};
    return cuLaunchKernel(kernel("store_word"), 1, 1, 1, 1, 1, 1, 0, stream, args, nullptr);
  }
  CUresult copy(CUstream stream, unsigned from, unsigned to) {
    CUdeviceptr source = word(from), target = word(to);
    void* args[] = {&source, &target};
    return cuLaunchKernel(kernel("copy_word"), 1, 1, 1, 1, 1, 1, 0, stream, args, nullptr);
  }
  unsigned read(unsigned i) {
    unsigned value = 0;
    EXPECT_EQ(cuMemcpyDtoH_v2(&value, word(i), sizeof value), CUDA_SUCCESS);
    return value;
  }

  CUstream first_ = nullptr, second_ = nullptr;
  CUdeviceptr words_ = 0;
};

// cuStreamWaitEvent makes all later work of the waiting stream wait for the
// work recorded before the event on the other stream.
TEST_F(StreamTest, WaitEventOrdersWorkAcrossStreams) {
  Gate gate(kernel("wait_for_gate"));
  CUevent recorded = nullptr;
  CU_ASSERT(cuEventCreate(&recorded, CU_EVENT_DISABLE_TIMING));
  CU_ASSERT(gate.hold(first_));
  CU_ASSERT(store(first_, 0, 42));
  CU_ASSERT(cuEventRecord(recorded, first_));
  CU_ASSERT(cuStreamWaitEvent(second_, recorded, 0));
  CU_ASSERT(copy(second_, 0, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cuEventQuery(recorded), CUDA_ERROR_NOT_READY);
  EXPECT_EQ(cuStreamQuery(second_), CUDA_ERROR_NOT_READY) << "the waiting stream ran ahead of the event";
  gate.open();
  CU_ASSERT(cuStreamSynchronize(second_));
  EXPECT_EQ(cuEventQuery(recorded), CUDA_SUCCESS);
  EXPECT_EQ(read(1), 42u);
  CU_ASSERT(cuEventDestroy_v2(recorded));
}

// Without an event, streams are independent; an event never recorded is
// complete (the driver documents CUDA_SUCCESS for its query), and waiting for
// it waits for nothing.
TEST_F(StreamTest, IndependentStreamsAndUnrecordedEventsDoNotWait) {
  Gate gate(kernel("wait_for_gate"));
  CUevent never_recorded = nullptr;
  CU_ASSERT(cuEventCreate(&never_recorded, CU_EVENT_DEFAULT));
  EXPECT_EQ(cuEventQuery(never_recorded), CUDA_SUCCESS);
  CU_ASSERT(gate.hold(first_));
  CU_ASSERT(cuStreamWaitEvent(second_, never_recorded, 0));
  CU_ASSERT(store(second_, 2, 7));
  EXPECT_EQ(poll_until_ready([&] { return cuStreamQuery(second_); }), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamQuery(first_), CUDA_ERROR_NOT_READY);
  CU_EXPECT(cuEventSynchronize(never_recorded));
  gate.open();
  CU_ASSERT(cuStreamSynchronize(first_));
  EXPECT_EQ(read(2), 7u);
  CU_ASSERT(cuEventDestroy_v2(never_recorded));
}

// The legacy default stream (the null handle) waits for earlier work of every
// blocking stream, and blocking streams wait for it; non-blocking streams are
// not ordered against it.
TEST_F(StreamTest, LegacyStreamOrdersOnlyBlockingStreams) {
  CUstream blocking = nullptr;
  CU_ASSERT(cuStreamCreate(&blocking, 0));
  {
    Gate gate(kernel("wait_for_gate"));
    CU_ASSERT(gate.hold(blocking));
    CU_ASSERT(store(blocking, 0, 5));
    CU_ASSERT(copy(nullptr, 0, 1));   // on the legacy stream: after the blocking stream's store
    CU_ASSERT(copy(blocking, 1, 2));  // and this after the legacy stream's copy
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cuStreamQuery(nullptr), CUDA_ERROR_NOT_READY);
    gate.open();
    CU_ASSERT(cuStreamSynchronize(blocking));
    EXPECT_EQ(read(2), 5u);
  }
  {
    Gate gate(kernel("wait_for_gate"));
    CU_ASSERT(gate.hold(first_));  // non-blocking
    CU_ASSERT(store(nullptr, 3, 9));
    EXPECT_EQ(poll_until_ready([&] { return cuStreamQuery(nullptr); }), CUDA_SUCCESS);
    EXPECT_EQ(cuStreamQuery(first_), CUDA_ERROR_NOT_READY);
  }
  EXPECT_EQ(read(3), 9u);
  CU_ASSERT(cuStreamDestroy_v2(blocking));
}

TEST_F(StreamTest, HostFunctionsRunInStreamOrder) {
  struct Seen {
    CUdeviceptr word;
    unsigned value = 0;
  } seen{word(0)};
  CU_ASSERT(store(first_, 0, 11));
  // A host function may not call the driver; it reads device memory directly,
  // which the software GPU allows because device memory is host memory.
  CU_ASSERT(cuLaunchHostFunc(
      first_,
      [](void* data) {
        auto* s = static_cast<Seen*>(data);
        s->value = *reinterpret_cast<const unsigned*>(uintptr_t(s->word));
      },
      &seen));
  CU_ASSERT(store(first_, 0, 12));
  CU_ASSERT(cuStreamSynchronize(first_));
  EXPECT_EQ(seen.value, 11u);
  EXPECT_EQ(read(0), 12u);
  EXPECT_EQ(cuLaunchHostFunc(first_, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
}

// The driver documents that a host function must not call the driver and
// that such a call may answer CUDA_ERROR_NOT_PERMITTED; here it always does,
// where a wait for the function's own stream would never end.
TEST_F(StreamTest, HostFunctionsMayNotCallTheDriver) {
  struct Answers {
    CUstream own;
    CUresult synchronize = CUDA_SUCCESS, allocate = CUDA_SUCCESS, destroy = CUDA_SUCCESS, name = CUDA_ERROR_UNKNOWN;
  } answers{first_};
  CU_ASSERT(cuLaunchHostFunc(
      first_,
      [](void* data) {
        auto* a = static_cast<Answers*>(data);
        CUdeviceptr p = 0;
        const char* text = nullptr;
        a->synchronize = cuStreamSynchronize(a->own);
        a->allocate = cuMemAlloc_v2(&p, 16);
        a->destroy = cuStreamDestroy_v2(a->own);
        a->name = cuGetErrorName(CUDA_ERROR_NOT_PERMITTED, &text);
      },
      &answers));
  CU_ASSERT(cuStreamSynchronize(first_));
  EXPECT_EQ(answers.synchronize, CUDA_ERROR_NOT_PERMITTED);
  EXPECT_EQ(answers.allocate, CUDA_ERROR_NOT_PERMITTED);
  EXPECT_EQ(answers.destroy, CUDA_ERROR_NOT_PERMITTED);
  EXPECT_EQ(answers.name, CUDA_SUCCESS) << "status texts are no driver work";
}

// A copy into pageable host memory returns only once the data is there; into
// page-locked memory it is asynchronous and complete after a synchronize.
TEST_F(StreamTest, DeviceToHostCopiesAreCompleteWhenTheDriverSaysSo) {
  Gate gate(kernel("wait_for_gate"));
  CU_ASSERT(gate.hold(first_));
  CU_ASSERT(store(first_, 0, 31));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gate.open();
  });
  unsigned pageable = 0;
  CU_ASSERT(cuMemcpyDtoHAsync_v2(&pageable, word(0), sizeof pageable, first_));
  EXPECT_EQ(pageable, 31u) << "returned before the copy into pageable memory completed";
  opener.join();

  Gate second_gate(kernel("wait_for_gate"));
  void* pinned = nullptr;
  CU_ASSERT(cuMemHostAlloc(&pinned, sizeof(unsigned), 0));
  *static_cast<unsigned*>(pinned) = 0;
  CU_ASSERT(second_gate.hold(first_));
  CU_ASSERT(store(first_, 0, 32));
  CU_ASSERT(cuMemcpyDtoHAsync_v2(pinned, word(0), sizeof(unsigned), first_));
  EXPECT_EQ(cuStreamQuery(first_), CUDA_ERROR_NOT_READY) << "the page-locked copy should not have waited";
  second_gate.open();
  CU_ASSERT(cuStreamSynchronize(first_));
  EXPECT_EQ(*static_cast<unsigned*>(pinned), 32u);
  CU_ASSERT(cuMemFreeHost(pinned));
}

// From pageable memory the driver takes the data before the call returns, so
// the caller may reuse its buffer at once, even while the copy is queued.
TEST_F(StreamTest, PageableHostToDeviceCopyTakesTheDataAtTheCall) {
  Gate gate(kernel("wait_for_gate"));
  CU_ASSERT(gate.hold(first_));
  std::vector<unsigned> source = {1, 2, 3, 4};
  CU_ASSERT(cuMemcpyHtoDAsync_v2(words_, source.data(), 4 * sizeof(unsigned), first_));
  std::fill(source.begin(), source.end(), 99u);
  gate.open();
  CU_ASSERT(cuStreamSynchronize(first_));
  std::vector<unsigned> got(4);
  CU_ASSERT(cuMemcpyDtoH_v2(got.data(), words_, 4 * sizeof(unsigned)));
  EXPECT_EQ(got, (std::vector<unsigned>{1, 2, 3, 4}));
}

// The driver documents for cuEventElapsedTime: CUDA_ERROR_INVALID_HANDLE when
// either event has timing disabled or was never recorded, CUDA_ERROR_NOT_READY
// while either has not completed.
TEST_F(StreamTest, ElapsedTimeBetweenEvents) {
  CUevent start = nullptr, end = nullptr, untimed = nullptr;
  CU_ASSERT(cuEventCreate(&start, CU_EVENT_DEFAULT));
  CU_ASSERT(cuEventCreate(&end, CU_EVENT_BLOCKING_SYNC));
  CU_ASSERT(cuEventCreate(&untimed, CU_EVENT_DISABLE_TIMING));
  float ms = -1;
  EXPECT_EQ(cuEventElapsedTime(&ms, start, end), CUDA_ERROR_INVALID_HANDLE) << "never recorded";
  {
    Gate gate(kernel("wait_for_gate"));
    CU_ASSERT(cuEventRecord(start, first_));
    CU_ASSERT(gate.hold(first_));
    CU_ASSERT(cuEventRecord(end, first_));
    CU_ASSERT(cuEventRecord(untimed, first_));
    EXPECT_EQ(cuEventElapsedTime(&ms, start, end), CUDA_ERROR_NOT_READY);
    CU_ASSERT(cuEventSynchronize(start));  // the gate holds back only what follows it
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open();
    CU_ASSERT(cuEventSynchronize(end));
  }
  CU_ASSERT(cuEventElapsedTime(&ms, start, end));
  EXPECT_GE(ms, 19.0f);
  EXPECT_LT(ms, 10000.0f);
  EXPECT_EQ(cuEventElapsedTime(&ms, start, untimed), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuEventElapsedTime(&ms, untimed, end), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuEventElapsedTime(nullptr, start, end), CUDA_ERROR_INVALID_VALUE);
  for (CUevent e : {start, end, untimed}) CU_ASSERT(cuEventDestroy_v2(e));
}

TEST_F(StreamTest, InvalidHandlesAndFlags) {
  CUevent event = nullptr;
  constexpr unsigned kInterprocess = 4;
  EXPECT_EQ(cuEventCreate(&event, kInterprocess), CUDA_ERROR_INVALID_VALUE) << "interprocess needs timing disabled";
  EXPECT_EQ(cuEventCreate(&event, 0x10), CUDA_ERROR_INVALID_VALUE);
  CUstream unmade = nullptr;
  EXPECT_EQ(cuStreamCreate(&unmade, 2), CUDA_ERROR_INVALID_VALUE);
  CU_ASSERT(cuEventCreate(&event, CU_EVENT_DEFAULT));
  CU_ASSERT(cuEventDestroy_v2(event));
  EXPECT_EQ(cuEventDestroy_v2(event), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuEventQuery(event), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuEventRecord(event, first_), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuStreamWaitEvent(first_, event, 0), CUDA_ERROR_INVALID_HANDLE);
  CUstream doomed = nullptr;
  CU_ASSERT(cuStreamCreate(&doomed, 0));
  CU_ASSERT(cuStreamDestroy_v2(doomed));
  EXPECT_EQ(cuStreamDestroy_v2(doomed), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuStreamSynchronize(doomed), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(store(doomed, 0, 1), CUDA_ERROR_INVALID_HANDLE);
}

// The driver documents that cuStreamDestroy returns at once when the stream
// still has work, which completes before the stream's resources go.
TEST_F(StreamTest, DestroyingAStreamReturnsAtOnceAndItsWorkStillRuns) {
  CUstream doomed = nullptr;
  CU_ASSERT(cuStreamCreate(&doomed, CU_STREAM_NON_BLOCKING));
  CUevent done = nullptr;
  CU_ASSERT(cuEventCreate(&done, CU_EVENT_DISABLE_TIMING));
  Gate gate(kernel("wait_for_gate"));
  CU_ASSERT(gate.hold(doomed));
  CU_ASSERT(store(doomed, 0, 3));
  CU_ASSERT(cuEventRecord(done, doomed));
  auto destroyed = std::async(std::launch::async, [&] {
    EXPECT_EQ(cuCtxSetCurrent(context_), CUDA_SUCCESS);
    return cuStreamDestroy_v2(doomed);
  });
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "cuStreamDestroy waited for the stream's work";
  gate.open();
  CU_ASSERT(destroyed.get());
  CU_ASSERT(cuStreamWaitEvent(first_, done, 0));
  CU_ASSERT(copy(first_, 0, 1));
  CU_ASSERT(cuStreamSynchronize(first_));
  EXPECT_EQ(read(1), 3u);
  CU_ASSERT(cuEventDestroy_v2(done));
}

// Many host threads submitting to their own streams at once.
TEST_F(StreamTest, ConcurrentSubmittersKeepTheirOwnOrder) {
  constexpr unsigned kThreads = 4, kRounds = 200;
  CUdeviceptr counters = 0;
  CU_ASSERT(cuMemAlloc_v2(&counters, kThreads * sizeof(unsigned)));
  CU_ASSERT(cuMemsetD8_v2(counters, 0, kThreads * sizeof(unsigned)));
  CUfunction add_one = kernel("add_one");
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      CU_EXPECT(cuCtxSetCurrent(context_));
      CUstream stream = nullptr;
      CU_EXPECT(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
      CUdeviceptr mine = counters + t * sizeof(unsigned);
      void* args[] = {&mine};
      for (unsigned r = 0; r < kRounds; ++r)
        CU_EXPECT(cuLaunchKernel(add_one, 1, 1, 1, 1, 1, 1, 0, stream, args, nullptr));
      unsigned got = 0;
      CU_EXPECT(cuMemcpyDtoHAsync_v2(&got, mine, sizeof got, stream));
      EXPECT_EQ(got, kRounds);
      CU_EXPECT(cuStreamDestroy_v2(stream));
    });
  for (auto& w : workers) w.join();
  CU_ASSERT(cuMemFree_v2(counters));
}

// A caller that waits runs the queued work itself when the worker is not
// running it, and the worker races it for every operation. The worker must
// still be there afterwards: work queued with no caller waiting (only
// polled) runs.
TEST_F(StreamTest, WorkStillRunsWithoutAWaiterAfterCallersRanItThemselves) {
  CUfunction add_one = kernel("add_one");
  CUdeviceptr counter = word(0);
  void* args[] = {&counter};
  constexpr unsigned kRounds = 2000;
  for (unsigned r = 0; r < kRounds; ++r) {
    CU_ASSERT(cuLaunchKernel(add_one, 1, 1, 1, 1, 1, 1, 0, first_, args, nullptr));
    CU_ASSERT(cuStreamSynchronize(first_));
  }
  CU_ASSERT(cuLaunchKernel(add_one, 1, 1, 1, 1, 1, 1, 0, first_, args, nullptr));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  CUresult state = CUDA_ERROR_NOT_READY;
  while (state == CUDA_ERROR_NOT_READY && std::chrono::steady_clock::now() < deadline) {
    state = cuStreamQuery(first_);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_EQ(state, CUDA_SUCCESS) << "work queued with no one waiting never ran";
  EXPECT_EQ(read(0), kRounds + 1);
}

}  // namespace
}  // namespace softgpu_test
