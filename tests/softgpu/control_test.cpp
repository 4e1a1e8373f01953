// The test controls (call trace, injected faults, live-object counts, device
// settings), the device's identity, and the status texts.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver_test_support.h"
#include "entry_points.h"
#include "gpu/driver/result/driver_error.h"  // VORN_ERROR_OUT_OF_FUEL: the layer's status, unknown to a driver

namespace softgpu_test {
namespace {

using ControlTest = DriverTest;

TEST_F(ControlTest, TraceRecordsDriverCallsInOrder) {
  softgpu::control::clear_trace();
  EXPECT_TRUE(softgpu::control::trace().empty()) << "tracing is off by default";
  softgpu::control::set_tracing(true);
  CUdeviceptr p = 0;
  CU_ASSERT(cuMemAlloc_v2(&p, 64));
  CU_ASSERT(cuMemsetD8_v2(p, 0, 64));
  EXPECT_EQ(cuMemFree_v2(p + 1), CUDA_ERROR_INVALID_VALUE);  // failed calls are recorded too
  CU_ASSERT(cuMemFree_v2(p));
  softgpu::control::set_tracing(false);
  CU_ASSERT(cuCtxSynchronize());  // not recorded
  EXPECT_EQ(softgpu::control::trace(),
            (std::vector<std::string>{"cuMemAlloc_v2", "cuMemsetD8_v2", "cuMemFree_v2", "cuMemFree_v2"}));
  softgpu::control::clear_trace();
  EXPECT_TRUE(softgpu::control::trace().empty());
}

// An injected fault fails the nth later call of one function, with no effect.
TEST_F(ControlTest, InjectedFaultFailsTheNthCallOnce) {
  softgpu::control::fail_call("cuMemAlloc_v2", 2, CUDA_ERROR_OUT_OF_MEMORY);
  softgpu::control::fail_call("cuStreamCreate", 1, CUDA_ERROR_INVALID_CONTEXT);
  const int64_t allocations = softgpu::control::live_objects("allocations");
  CUdeviceptr first = 0, second = 0, third = 0;
  CU_ASSERT(cuMemAlloc_v2(&first, 64));
  EXPECT_EQ(cuMemAlloc_v2(&second, 64), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(second, 0u) << "a faulted call does nothing";
  CU_ASSERT(cuMemAlloc_v2(&third, 64)) << "the fault falls due once";
  EXPECT_EQ(softgpu::control::live_objects("allocations"), allocations + 2);
  CUstream stream = nullptr;
  EXPECT_EQ(cuStreamCreate(&stream, 0), CUDA_ERROR_INVALID_CONTEXT);
  CU_ASSERT(cuStreamCreate(&stream, 0));
  // Faults of one function fall due in arming order; clearing drops the rest.
  softgpu::control::fail_call("cuMemFree_v2", 1, CUDA_ERROR_UNKNOWN);
  softgpu::control::fail_call("cuMemFree_v2", 1, CUDA_ERROR_NOT_PERMITTED);
  EXPECT_EQ(cuMemFree_v2(first), CUDA_ERROR_UNKNOWN);
  EXPECT_EQ(cuMemFree_v2(first), CUDA_ERROR_NOT_PERMITTED);
  softgpu::control::fail_call("cuMemFree_v2", 1, CUDA_ERROR_UNKNOWN);
  softgpu::control::clear_faults();
  CU_ASSERT(cuMemFree_v2(first));
  CU_ASSERT(cuMemFree_v2(third));
  CU_ASSERT(cuStreamDestroy_v2(stream));
}

TEST_F(ControlTest, LiveObjectsCountEveryKind) {
  EXPECT_EQ(softgpu::control::live_objects("no such kind"), -1);
  EXPECT_GE(softgpu::control::live_objects("contexts"), 1) << "the fixture retains the primary context";
  auto live = [](const char* kind) { return softgpu::control::live_objects(kind); };
  const int64_t allocations = live("allocations"), streams = live("streams"), events = live("events"),
                modules = live("modules"), graphs = live("graphs"), graph_execs = live("graph_execs");
  CUdeviceptr device = 0, managed = 0;
  void* host = nullptr;
  CUstream stream = nullptr;
  CUevent event = nullptr;
  CUmodule extra_module = nullptr;
  CUgraph graph = nullptr;
  CUgraphExec exec = nullptr, second_exec = nullptr;
  CU_ASSERT(cuMemAlloc_v2(&device, 16));
  CU_ASSERT(cuMemAllocManaged(&managed, 16, CU_MEM_ATTACH_GLOBAL));
  CU_ASSERT(cuMemHostAlloc(&host, 16, 0));
  CU_ASSERT(cuStreamCreate(&stream, 0));
  CU_ASSERT(cuEventCreate(&event, 0));
  CU_ASSERT(cuModuleLoad(&extra_module, SOFTGPU_TEST_MODULE));
  CU_ASSERT(cuGraphCreate(&graph, 0));
  CU_ASSERT(cuGraphInstantiateWithFlags(&exec, graph, 0));
  CU_ASSERT(cuGraphInstantiateWithFlags(&second_exec, graph, 0));
  EXPECT_EQ(live("allocations"), allocations + 3);
  EXPECT_EQ(live("streams"), streams + 1);
  EXPECT_EQ(live("events"), events + 1);
  EXPECT_EQ(live("modules"), modules + 1);
  EXPECT_EQ(live("graphs"), graphs + 1) << "an executable graph is not a graph";
  EXPECT_EQ(live("graph_execs"), graph_execs + 2);
  CU_ASSERT(cuGraphDestroy(graph));
  EXPECT_EQ(live("graph_execs"), graph_execs + 2) << "an executable graph outlives its graph";
  CU_ASSERT(cuGraphExecDestroy(exec));
  CU_ASSERT(cuGraphExecDestroy(second_exec));
  CU_ASSERT(cuMemFreeAsync(device, stream));
  CU_ASSERT(cuStreamSynchronize(stream));
  EXPECT_EQ(live("allocations"), allocations + 2) << "a stream-ordered free counts once the stream has run it";
  CU_ASSERT(cuMemFree_v2(managed));
  CU_ASSERT(cuMemFreeHost(host));
  CU_ASSERT(cuStreamDestroy_v2(stream));
  CU_ASSERT(cuEventDestroy_v2(event));
  CU_ASSERT(cuModuleUnload(extra_module));
  // The fixture's teardown checks that every count is back where it started.
}

TEST_F(ControlTest, PrimaryContextRetainsAreCounted) {
  const int64_t contexts = softgpu::control::live_objects("contexts");
  CUcontext again = nullptr;
  CU_ASSERT(cuDevicePrimaryCtxRetain(&again, 0));
  EXPECT_EQ(again, context_) << "one primary context per device";
  EXPECT_EQ(softgpu::control::live_objects("contexts"), contexts) << "a second retain makes no new context";
  CU_ASSERT(cuDevicePrimaryCtxRelease_v2(0));
  CUcontext current = nullptr;
  CU_ASSERT(cuCtxGetCurrent(&current));
  EXPECT_EQ(current, context_);
  EXPECT_EQ(cuDevicePrimaryCtxRetain(&again, 1), CUDA_ERROR_INVALID_DEVICE);
  EXPECT_EQ(cuCtxSetCurrent(reinterpret_cast<CUcontext>(&again)), CUDA_ERROR_INVALID_CONTEXT);
  // Flags: one scheduling mode at most.
  CU_EXPECT(cuCtxSetFlags(CU_CTX_SCHED_BLOCKING_SYNC));
  EXPECT_EQ(cuCtxSetFlags(1 | 2), CUDA_ERROR_INVALID_VALUE);
  CU_EXPECT(cuCtxSetFlags(0));
  // No current context: calls that need one answer CUDA_ERROR_INVALID_CONTEXT.
  CU_ASSERT(cuCtxSetCurrent(nullptr));
  CUdeviceptr p = 0;
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_INVALID_CONTEXT);
  CU_ASSERT(cuCtxSetCurrent(context_));
}

TEST_F(ControlTest, MemoryPoolSupportCanBeSwitchedOff) {
  constexpr CUdevice_attribute kPools = CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED;
  int supported = -1;
  CU_ASSERT(cuDeviceGetAttribute(&supported, kPools, 0));
  EXPECT_EQ(supported, 1);
  softgpu::control::set_memory_pools(false);
  CU_ASSERT(cuDeviceGetAttribute(&supported, kPools, 0));
  EXPECT_EQ(supported, 0);
  CUdeviceptr p = 0;
  EXPECT_EQ(cuMemAllocAsync(&p, 16, nullptr), CUDA_ERROR_NOT_SUPPORTED);
  CU_EXPECT(cuMemAlloc_v2(&p, 16)) << "synchronous allocation still works";
  CU_EXPECT(cuMemFree_v2(p));
  softgpu::control::set_memory_pools(true);
  CU_ASSERT(cuMemAllocAsync(&p, 16, nullptr));
  CU_ASSERT(cuMemFreeAsync(p, nullptr));
}

TEST_F(ControlTest, DeviceAnswersAsARealDeviceWould) {
  int count = 0;
  CU_ASSERT(cuDeviceGetCount(&count));
  EXPECT_EQ(count, 1);
  CUdevice device = -1;
  CU_ASSERT(cuDeviceGet(&device, 0));
  EXPECT_EQ(device, 0);
  EXPECT_EQ(cuDeviceGet(&device, 1), CUDA_ERROR_INVALID_DEVICE);
  char name[64] = {};
  CU_ASSERT(cuDeviceGetName(name, sizeof name, 0));
  EXPECT_GT(std::strlen(name), 0u);
  char short_name[4] = {'x', 'x', 'x', 'x'};
  CU_ASSERT(cuDeviceGetName(short_name, sizeof short_name, 0));
  EXPECT_EQ(short_name[3], '\0') << "cut to the buffer, terminated";
  CUuuid first{}, second{};
  CU_ASSERT(cuDeviceGetUuid(&first, 0));
  CU_ASSERT(cuDeviceGetUuid(&second, 0));
  EXPECT_EQ(std::memcmp(first.bytes, second.bytes, sizeof first.bytes), 0);
  EXPECT_NE(std::memcmp(first.bytes, CUuuid{}.bytes, sizeof first.bytes), 0);
  struct Attribute {
    CUdevice_attribute attribute;
    int expected;  // 0: any positive value
  };
  const Attribute attributes[] = {{CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 1024},
                                  {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, 1024},
                                  {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, 64},
                                  {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, 65535},
                                  {CU_DEVICE_ATTRIBUTE_WARP_SIZE, 32},
                                  {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, 49152},
                                  {CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 0},
                                  {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 0}};
  for (const Attribute& a : attributes) {
    int value = -1;
    CU_ASSERT(cuDeviceGetAttribute(&value, a.attribute, 0)) << a.attribute;
    if (a.expected) EXPECT_EQ(value, a.expected) << a.attribute;
    else EXPECT_GT(value, 0) << a.attribute;
  }
  int value = 0;
  EXPECT_EQ(cuDeviceGetAttribute(&value, 0, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 1), CUDA_ERROR_INVALID_DEVICE);
  int version = 0;
  CU_ASSERT(cuDriverGetVersion(&version));
  EXPECT_GE(version, 12000);
}

// The environment equivalents are read at the first driver call; ctest runs
// this case again in a process started with SOFTGPU_TRACE=1
// (softgpu.environment).
// Launch counts and device fuel by kernel, read as the benchmarking host reads them.
class LaunchCountTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    CU_ASSERT(cuModuleLoad(&metered_, SOFTGPU_METERED_COUNT_MODULE));
    CU_ASSERT(cuModuleGetFunction(&churn_, metered_, "churn"));
    CU_ASSERT(cuMemAlloc_v2(&out_, kThreads * sizeof(unsigned)));
  }
  void TearDown() override {
    CU_EXPECT(cuMemFree_v2(out_));
    CU_EXPECT(cuModuleUnload(metered_));
    DriverTest::TearDown();
  }
  void launch(CUstream stream) {
    unsigned count = 50;
    void* args[] = {&out_, &count};
    CU_ASSERT(cuLaunchKernel(churn_, kThreads / 64, 1, 1, 64, 1, 1, 0, stream, args, nullptr));
  }
  uint64_t module_fuel_total() {
    CUdeviceptr address = 0;
    std::size_t bytes = 0;
    uint64_t value = 0;
    EXPECT_EQ(cuModuleGetGlobal_v2(&address, &bytes, metered_, "device_fuel_total"), CUDA_SUCCESS);
    EXPECT_EQ(cuMemcpyDtoH_v2(&value, address, sizeof value), CUDA_SUCCESS);
    return value;
  }
  struct KernelFuel {
    unsigned long long fuel = 0, mixed = 0;
  };
  KernelFuel kernel_fuel() {
    KernelFuel figures;
    EXPECT_EQ(softgpu_kernel_device_fuel(metered_, "churn", &figures.fuel, &figures.mixed), 1);
    return figures;
  }

  static constexpr unsigned kThreads = 256;
  CUmodule metered_ = nullptr;
  CUfunction churn_ = nullptr;
  CUdeviceptr out_ = 0;
};

// One stream: each launch ran alone, so the kernel's fuel is the module's total.
TEST_F(LaunchCountTest, LaunchesOneAfterAnotherAreCountedWithTheirFuel) {
  const unsigned long long all_before = softgpu_launch_count(nullptr, nullptr);
  for (int i = 0; i < 3; ++i) launch(nullptr);
  CU_ASSERT(cuCtxSynchronize());
  EXPECT_EQ(softgpu_launch_count(metered_, "churn"), 3u);
  EXPECT_EQ(softgpu_launch_count(metered_, nullptr), 3u);
  EXPECT_EQ(softgpu_launch_count(nullptr, nullptr) - all_before, 3u);
  EXPECT_EQ(softgpu_launch_count(metered_, "no such kernel"), 0u);
  ASSERT_NE(softgpu_module_kernel(metered_, 0), nullptr);
  EXPECT_STREQ(softgpu_module_kernel(metered_, 0), "churn");
  EXPECT_EQ(softgpu_module_kernel(metered_, 1), nullptr);
  const KernelFuel figures = kernel_fuel();
  EXPECT_EQ(figures.mixed, 0u);
  EXPECT_GT(figures.fuel, 0u);
  EXPECT_EQ(figures.fuel, module_fuel_total());
  EXPECT_EQ(figures.fuel % 3, 0u) << "three launches of the same work";
  unsigned long long fuel = 0, mixed = 0;
  EXPECT_EQ(softgpu_kernel_device_fuel(metered_, "no such kernel", &fuel, &mixed), 0);
}

// Two streams at once: every launch is counted, and the fuel the kernel is
// given is exactly that of the launches that ran alone; the others are mixed.
TEST_F(LaunchCountTest, ConcurrentLaunchesAreCountedAndNeverMisattributed) {
  launch(nullptr);
  CU_ASSERT(cuCtxSynchronize());
  const uint64_t per_launch = kernel_fuel().fuel;
  ASSERT_GT(per_launch, 0u);
  CUstream streams[2] = {};
  for (CUstream& stream : streams) CU_ASSERT(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  constexpr int kPerStream = 20;
  std::vector<std::thread> launchers;
  for (CUstream stream : streams)
    launchers.emplace_back([&, stream] {
      CU_EXPECT(cuCtxSetCurrent(context_));
      for (int i = 0; i < kPerStream; ++i) launch(stream);
    });
  for (std::thread& launcher : launchers) launcher.join();
  CU_ASSERT(cuCtxSynchronize());
  EXPECT_EQ(softgpu_launch_count(metered_, "churn"), 1u + 2 * kPerStream);
  const KernelFuel figures = kernel_fuel();
  EXPECT_EQ(figures.fuel, (1 + 2 * kPerStream - figures.mixed) * per_launch);
  EXPECT_EQ(module_fuel_total(), (1 + 2 * kPerStream) * per_launch);
  for (CUstream stream : streams) CU_EXPECT(cuStreamDestroy_v2(stream));
}

TEST(EnvironmentSettings, TraceIsOnFromTheFirstCall) {
  if (!std::getenv("SOFTGPU_TRACE")) GTEST_SKIP() << "runs in the softgpu.environment test, under SOFTGPU_TRACE=1";
  int version = 0;
  CU_ASSERT(cuDriverGetVersion(&version));
  CU_ASSERT(cuInit(0));
  const std::vector<std::string> calls = softgpu::control::trace();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "cuDriverGetVersion");
  EXPECT_EQ(calls[1], "cuInit");
}

// Every status the layer knows has a name (the enumerator's) and a description.
TEST(StatusText, EveryStatusHasANameAndADescription) {
  struct Status {
    CUresult value;
    const char* name;
  };
  const Status statuses[] = {
#define VORN_STATUS_ENTRY(name, value) {value, #name},
      VORN_DRIVER_STATUSES(VORN_STATUS_ENTRY)
#undef VORN_STATUS_ENTRY
  };
  std::set<std::string> descriptions;
  for (const Status& status : statuses) {
    const char* name = nullptr;
    const char* description = nullptr;
    ASSERT_EQ(cuGetErrorName(status.value, &name), CUDA_SUCCESS) << status.name;
    ASSERT_EQ(cuGetErrorString(status.value, &description), CUDA_SUCCESS) << status.name;
    ASSERT_NE(name, nullptr);
    ASSERT_NE(description, nullptr) << status.name;
    EXPECT_STREQ(name, status.name);
    EXPECT_GT(std::strlen(description), 10u) << status.name;
    descriptions.insert(description);
  }
  EXPECT_EQ(descriptions.size(), std::size(statuses)) << "each description says something of its own";
  // The driver answers CUDA_ERROR_INVALID_VALUE, and a null text, for a value it does not know.
  const char* text = "unchanged";
  EXPECT_EQ(cuGetErrorName(VORN_ERROR_OUT_OF_FUEL, &text), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(cuGetErrorString(12345, &text), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuGetErrorName(0, nullptr), CUDA_ERROR_INVALID_VALUE);
}

}  // namespace
}  // namespace softgpu_test
