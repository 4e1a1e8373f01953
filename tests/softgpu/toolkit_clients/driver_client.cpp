// A driver-API program written only against the toolkit's own cuda.h, as a
// user of the installed toolkit writes it: the header's macros pick the
// versioned entry points (_v2, ...), which the software GPU must export with
// the semantics of their version.
#include <cuda.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#define CHECK_CU(expression) ASSERT_EQ((expression), CUDA_SUCCESS) << #expression

// Declared in a file compiled with the per-thread default stream.
CUresult per_thread_fill(CUdeviceptr words, unsigned value, size_t count);

namespace {

class DriverClient : public ::testing::Test {
 protected:
  void SetUp() override {
    CHECK_CU(cuInit(0));
    CHECK_CU(cuDeviceGet(&device_, 0));
    CHECK_CU(cuDevicePrimaryCtxRetain(&context_, device_));
    CHECK_CU(cuCtxSetCurrent(context_));
    CHECK_CU(cuModuleLoad(&module_, SOFTGPU_TEST_MODULE));
  }
  void TearDown() override {
    EXPECT_EQ(cuModuleUnload(module_), CUDA_SUCCESS);
    EXPECT_EQ(cuDevicePrimaryCtxRelease(device_), CUDA_SUCCESS);
  }
  CUfunction kernel(const char* name) {
    CUfunction function = nullptr;
    EXPECT_EQ(cuModuleGetFunction(&function, module_, name), CUDA_SUCCESS) << name;
    return function;
  }
  std::vector<unsigned> read(CUdeviceptr words, size_t count) {
    std::vector<unsigned> out(count);
    EXPECT_EQ(cuMemcpyDtoH(out.data(), words, count * sizeof(unsigned)), CUDA_SUCCESS);
    return out;
  }

  CUdevice device_ = 0;
  CUcontext context_ = nullptr;
  CUmodule module_ = nullptr;
};

TEST_F(DriverClient, AnswersTheToolkitsVersionAndAComputeCapability86Device) {
  int version = 0;
  CHECK_CU(cuDriverGetVersion(&version));
  EXPECT_EQ(version, CUDA_VERSION);
  CUuuid uuid{};
  CHECK_CU(cuDeviceGetUuid(&uuid, device_));
  EXPECT_NE(std::vector<char>(uuid.bytes, uuid.bytes + 16), std::vector<char>(16, 0));
  struct Expected {
    CUdevice_attribute attribute;
    int value;  // -1: any positive value
  };
  for (auto [attribute, value] :
       std::vector<Expected>{{CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 8},
                             {CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, 6},
                             {CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR, 1536},
                             {CU_DEVICE_ATTRIBUTE_MAX_BLOCKS_PER_MULTIPROCESSOR, 16},
                             {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR, 102400},
                             {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, 101376},
                             {CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, -1},
                             {CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH, -1},
                             {CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE, -1},
                             {CU_DEVICE_ATTRIBUTE_CLOCK_RATE, -1}}) {
    int got = 0;
    CHECK_CU(cuDeviceGetAttribute(&got, attribute, device_));
    if (value < 0) EXPECT_GT(got, 0) << "attribute " << attribute;
    else EXPECT_EQ(got, value) << "attribute " << attribute;
  }
  char bus_id[32] = {};
  CHECK_CU(cuDeviceGetPCIBusId(bus_id, sizeof bus_id, device_));
  CUdevice by_bus = -1;
  CHECK_CU(cuDeviceGetByPCIBusId(&by_bus, bus_id));
  EXPECT_EQ(by_bus, device_);
}

TEST_F(DriverClient, CopiesSetsAndEventsThroughTheHeadersNames) {
  constexpr size_t kCount = 64;
  CUdeviceptr a = 0, b = 0;
  CHECK_CU(cuMemAlloc(&a, kCount * sizeof(unsigned)));
  CHECK_CU(cuMemAlloc(&b, kCount * sizeof(unsigned)));
  CHECK_CU(cuMemsetD32(a, 0xA5A5A5A5u, kCount));
  EXPECT_EQ(read(a, kCount), std::vector<unsigned>(kCount, 0xA5A5A5A5u));
  CHECK_CU(cuMemsetD16(a, 0x1234, 2 * kCount));
  EXPECT_EQ(read(a, kCount), std::vector<unsigned>(kCount, 0x12341234u));
  EXPECT_EQ(cuMemsetD32(a + 2, 0, 1), CUDA_ERROR_INVALID_VALUE) << "a misaligned word set";
  CHECK_CU(cuMemcpy(b, a, kCount * sizeof(unsigned)));  // unified addressing: device to device
  EXPECT_EQ(read(b, kCount), std::vector<unsigned>(kCount, 0x12341234u));
  CUdeviceptr base = 0;
  size_t size = 0;
  CHECK_CU(cuMemGetAddressRange(&base, &size, a + 40));
  EXPECT_EQ(base, a);
  EXPECT_EQ(size, kCount * sizeof(unsigned));
  unsigned memory_type = 0;
  CHECK_CU(cuPointerGetAttribute(&memory_type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, a));
  EXPECT_EQ(memory_type, unsigned(CU_MEMORYTYPE_DEVICE));

  CUstream stream = nullptr;
  CUevent start = nullptr, end = nullptr;
  CHECK_CU(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  CHECK_CU(cuEventCreate(&start, CU_EVENT_DEFAULT));
  CHECK_CU(cuEventCreate(&end, CU_EVENT_DEFAULT));
  CHECK_CU(cuEventRecord(start, stream));
  CHECK_CU(cuMemsetD8Async(b, 7, kCount * sizeof(unsigned), stream));
  CHECK_CU(cuEventRecord(end, stream));
  CHECK_CU(cuEventSynchronize(end));
  float milliseconds = -1;
  CHECK_CU(cuEventElapsedTime(&milliseconds, start, end));
  EXPECT_GE(milliseconds, 0.0f);
  EXPECT_EQ(read(b, 1)[0], 0x07070707u);
  CHECK_CU(cuEventDestroy(start));
  CHECK_CU(cuEventDestroy(end));
  CHECK_CU(cuStreamDestroy(stream));
  CHECK_CU(cuMemFree(a));
  CHECK_CU(cuMemFree(b));
}

TEST_F(DriverClient, GetProcAddressFollowsVersionsAndStreamFlags) {
  void* library = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  struct Case {
    const char* symbol;
    int version;
    cuuint64_t flags;
    const char* expected;  // exported name, or null when not found
    CUdriverProcAddressQueryResult status;
  };
  const Case cases[] = {
      {"cuMemAlloc", 13000, CU_GET_PROC_ADDRESS_DEFAULT, "cuMemAlloc_v2", CU_GET_PROC_ADDRESS_SUCCESS},
      {"cuEventElapsedTime", 12000, CU_GET_PROC_ADDRESS_DEFAULT, "cuEventElapsedTime", CU_GET_PROC_ADDRESS_SUCCESS},
      {"cuEventElapsedTime", 13000, CU_GET_PROC_ADDRESS_DEFAULT, "cuEventElapsedTime_v2", CU_GET_PROC_ADDRESS_SUCCESS},
      {"cuMemcpyHtoD", 13000, CU_GET_PROC_ADDRESS_LEGACY_STREAM, "cuMemcpyHtoD_v2", CU_GET_PROC_ADDRESS_SUCCESS},
      {"cuMemcpyHtoD", 13000, CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM, "cuMemcpyHtoD_v2_ptds",
       CU_GET_PROC_ADDRESS_SUCCESS},
      {"cuLaunchKernel", 13000, CU_GET_PROC_ADDRESS_PER_THREAD_DEFAULT_STREAM, "cuLaunchKernel_ptsz",
       CU_GET_PROC_ADDRESS_SUCCESS},
      {"cuMemAllocAsync", 11000, CU_GET_PROC_ADDRESS_DEFAULT, nullptr, CU_GET_PROC_ADDRESS_VERSION_NOT_SUFFICIENT},
      {"cuNoSuchFunction", 13000, CU_GET_PROC_ADDRESS_DEFAULT, nullptr, CU_GET_PROC_ADDRESS_SYMBOL_NOT_FOUND},
  };
  for (const Case& c : cases) {
    void* function = reinterpret_cast<void*>(1);
    CUdriverProcAddressQueryResult status{};
    const CUresult result = cuGetProcAddress(c.symbol, &function, c.version, c.flags, &status);
    EXPECT_EQ(status, c.status) << c.symbol << " at " << c.version;
    if (c.expected) {
      EXPECT_EQ(result, CUDA_SUCCESS) << c.symbol;
      EXPECT_EQ(function, dlsym(library, c.expected)) << c.symbol << " at " << c.version << " should be " << c.expected;
    } else {
      EXPECT_EQ(result, CUDA_ERROR_NOT_FOUND) << c.symbol;
      EXPECT_EQ(function, nullptr) << c.symbol;
    }
  }
  void* function = nullptr;
  EXPECT_EQ(cuGetProcAddress("cuMemAlloc", &function, 13000, 3, nullptr), CUDA_ERROR_INVALID_VALUE)
      << "both stream flags";
  dlclose(library);
}

// Work on one thread's per-thread default stream does not wait for another
// thread's: each thread has its own. The legacy stream would serialise them.
TEST_F(DriverClient, EachThreadHasItsOwnDefaultStream) {
  unsigned* gate = nullptr;
  CHECK_CU(cuMemHostAlloc(reinterpret_cast<void**>(&gate), sizeof(unsigned), CU_MEMHOSTALLOC_DEVICEMAP));
  *gate = 0;
  CUdeviceptr gate_device = 0, words = 0;
  CHECK_CU(cuMemHostGetDevicePointer(&gate_device, gate, 0));
  CHECK_CU(cuMemAlloc(&words, 16 * sizeof(unsigned)));
  void* gate_args[] = {&gate_device};
  CHECK_CU(cuLaunchKernel(kernel("wait_for_gate"), 1, 1, 1, 1, 1, 1, 0, CU_STREAM_PER_THREAD, gate_args, nullptr));
  CUresult other_thread = CUDA_ERROR_UNKNOWN;
  std::thread([&] {
    cuCtxSetCurrent(context_);
    other_thread = per_thread_fill(words, 42, 16);  // returns once its own stream has run it
  }).join();
  EXPECT_EQ(other_thread, CUDA_SUCCESS);
  EXPECT_EQ(cuStreamQuery(CU_STREAM_PER_THREAD), CUDA_ERROR_NOT_READY) << "this thread's stream is still held";
  __atomic_store_n(gate, 1u, __ATOMIC_RELEASE);
  CHECK_CU(cuStreamSynchronize(CU_STREAM_PER_THREAD));
  EXPECT_EQ(read(words, 16), std::vector<unsigned>(16, 42u));
  CHECK_CU(cuMemFree(words));
  CHECK_CU(cuMemFreeHost(gate));
}

std::atomic<int> host_function_runs{0};
void count_run(void*) { host_function_runs.fetch_add(1); }
// Holds its stream until the test lets it go, so the work behind it is queued before any of it runs.
std::atomic<bool> gate_open{false};
void wait_for_gate(void*) {
  while (!gate_open.load()) std::this_thread::yield();
}

// After a kernel fault the context's error is sticky: every later call that
// needs the context answers it, and a host function queued behind the failed
// kernel never runs. Resetting the primary context makes it usable again.
TEST_F(DriverClient, AKernelFaultIsStickyUntilTheContextIsReset) {
  CUdeviceptr out = 0, unmapped = 0;
  CHECK_CU(cuMemAlloc(&out, 64 * sizeof(unsigned)));
  unsigned value = 1;
  void* args[] = {&unmapped, &value};
  host_function_runs = 0;
  gate_open = false;
  CHECK_CU(cuLaunchHostFunc(nullptr, &wait_for_gate, nullptr));
  CHECK_CU(cuLaunchKernel(kernel("store_word"), 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr));
  CHECK_CU(cuLaunchHostFunc(nullptr, &count_run, nullptr));
  gate_open = true;
  const CUresult fault = cuCtxSynchronize();
  ASSERT_EQ(fault, CUDA_ERROR_ILLEGAL_ADDRESS) << "a store to an unmapped address";
  EXPECT_EQ(host_function_runs.load(), 0) << "a host function after the failed kernel ran";
  CUdeviceptr more = 0;
  EXPECT_EQ(cuCtxSynchronize(), fault) << "the error stays";
  EXPECT_EQ(cuMemAlloc(&more, 16), fault);
  EXPECT_EQ(cuStreamSynchronize(nullptr), fault);
  EXPECT_EQ(cuLaunchHostFunc(nullptr, &count_run, nullptr), fault);

  CHECK_CU(cuDevicePrimaryCtxReset(device_));
  CHECK_CU(cuCtxSetCurrent(context_));
  CHECK_CU(cuMemAlloc(&more, 16));
  CHECK_CU(cuLaunchHostFunc(nullptr, &count_run, nullptr));
  CHECK_CU(cuCtxSynchronize());
  EXPECT_EQ(host_function_runs.load(), 1);
  CHECK_CU(cuMemFree(more));
  CHECK_CU(cuMemFree(out));
}

size_t node_count(CUgraph graph) {
  size_t count = 0;
  EXPECT_EQ(cuGraphGetNodes(graph, nullptr, &count), CUDA_SUCCESS);
  return count;
}

// An empty capture gives an empty graph (null only when the capture was
// invalidated); allocations and frees of a capture become nodes of its graph,
// whose memory keeps its address in every replay.
TEST_F(DriverClient, CapturesGiveGraphsWithTheirMemoryNodes) {
  CUstream stream = nullptr;
  CHECK_CU(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  CUgraph graph = nullptr;
  CHECK_CU(cuStreamBeginCapture(stream, CU_STREAM_CAPTURE_MODE_GLOBAL));
  CHECK_CU(cuStreamEndCapture(stream, &graph));
  ASSERT_NE(graph, nullptr) << "an empty capture gives an empty graph";
  EXPECT_EQ(node_count(graph), 0u);
  CUgraphExec exec = nullptr;
  CHECK_CU(cuGraphInstantiate(&exec, graph, 0));
  CHECK_CU(cuGraphLaunch(exec, stream));
  CHECK_CU(cuGraphExecDestroy(exec));
  CHECK_CU(cuGraphDestroy(graph));

  CUdeviceptr out = 0;
  CHECK_CU(cuMemAlloc(&out, sizeof(unsigned)));
  CHECK_CU(cuStreamBeginCapture(stream, CU_STREAM_CAPTURE_MODE_GLOBAL));
  CUdeviceptr scratch = 0;
  CHECK_CU(cuMemAllocAsync(&scratch, sizeof(unsigned), stream));
  CHECK_CU(cuMemsetD32Async(scratch, 0, 1, stream));
  void* add_args[] = {&scratch};
  CHECK_CU(cuLaunchKernel(kernel("add_one"), 1, 1, 1, 1, 1, 1, 0, stream, add_args, nullptr));
  CHECK_CU(cuMemcpyDtoDAsync(out, scratch, sizeof(unsigned), stream));
  CHECK_CU(cuMemFreeAsync(scratch, stream));
  CHECK_CU(cuStreamEndCapture(stream, &graph));
  EXPECT_EQ(node_count(graph), 5u) << "allocation, set, kernel, copy and free";
  CHECK_CU(cuGraphInstantiate(&exec, graph, 0));
  for (int replay = 0; replay < 3; ++replay) {
    CHECK_CU(cuMemsetD32(out, 7, 1));
    CHECK_CU(cuGraphLaunch(exec, stream));
    CHECK_CU(cuStreamSynchronize(stream));
    EXPECT_EQ(read(out, 1)[0], 1u) << "replay " << replay;
  }
  CHECK_CU(cuGraphExecDestroy(exec));
  CHECK_CU(cuGraphDestroy(graph));
  CHECK_CU(cuMemFree(out));
  CHECK_CU(cuStreamDestroy(stream));
}

std::atomic<int> host_node_runs{0};
void host_node(void*) { host_node_runs.fetch_add(1); }

// A graph built node by node: dependencies order the replay whatever order
// the nodes were added in, and an update takes new parameters into the
// executable graph when the topology is the same.
TEST_F(DriverClient, ExplicitGraphsRunTheirNodesInDependencyOrder) {
  CUdeviceptr words = 0;
  CHECK_CU(cuMemAlloc(&words, 2 * sizeof(unsigned)));
  const auto build = [&](unsigned value, CUgraph& graph) {
    CUgraphNode copy = nullptr, set = nullptr, host = nullptr;
    ASSERT_EQ(cuGraphCreate(&graph, 0), CUDA_SUCCESS);
    CUDA_MEMCPY3D copy_params{};
    copy_params.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy_params.srcDevice = words;
    copy_params.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    copy_params.dstDevice = words + sizeof(unsigned);
    copy_params.WidthInBytes = sizeof(unsigned);
    copy_params.Height = copy_params.Depth = 1;
    ASSERT_EQ(cuGraphAddMemcpyNode(&copy, graph, nullptr, 0, &copy_params, context_), CUDA_SUCCESS);
    CUDA_MEMSET_NODE_PARAMS set_params{words, 0, value, 4, 1, 1};
    ASSERT_EQ(cuGraphAddMemsetNode(&set, graph, nullptr, 0, &set_params, context_), CUDA_SUCCESS);
    CUDA_HOST_NODE_PARAMS host_params{&host_node, nullptr};
    ASSERT_EQ(cuGraphAddHostNode(&host, graph, &copy, 1, &host_params), CUDA_SUCCESS);
    ASSERT_EQ(cuGraphAddDependencies(graph, &set, &copy, nullptr, 1), CUDA_SUCCESS);  // the set before the copy
  };
  CUgraph first = nullptr, second = nullptr;
  ASSERT_NO_FATAL_FAILURE(build(11, first));
  EXPECT_EQ(node_count(first), 3u);
  CUgraphExec exec = nullptr;
  CHECK_CU(cuGraphInstantiate(&exec, first, 0));
  host_node_runs = 0;
  CHECK_CU(cuGraphLaunch(exec, nullptr));
  CHECK_CU(cuCtxSynchronize());
  EXPECT_EQ(read(words, 2), (std::vector<unsigned>{11, 11})) << "the copy ran before the set it depends on";
  EXPECT_EQ(host_node_runs.load(), 1);

  ASSERT_NO_FATAL_FAILURE(build(22, second));
  CUgraphExecUpdateResultInfo info{};
  CHECK_CU(cuGraphExecUpdate(exec, second, &info));
  EXPECT_EQ(info.result, CU_GRAPH_EXEC_UPDATE_SUCCESS);
  CHECK_CU(cuGraphLaunch(exec, nullptr));
  CHECK_CU(cuCtxSynchronize());
  EXPECT_EQ(read(words, 2), (std::vector<unsigned>{22, 22}));
  CUgraph other_shape = nullptr;
  CHECK_CU(cuGraphCreate(&other_shape, 0));
  EXPECT_EQ(cuGraphExecUpdate(exec, other_shape, &info), CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE);
  EXPECT_EQ(info.result, CU_GRAPH_EXEC_UPDATE_ERROR_TOPOLOGY_CHANGED);

  CUgraphNode a = nullptr, b = nullptr;
  CHECK_CU(cuGraphAddEmptyNode(&a, other_shape, nullptr, 0));
  CHECK_CU(cuGraphAddEmptyNode(&b, other_shape, &a, 1));
  CHECK_CU(cuGraphAddDependencies(other_shape, &b, &a, nullptr, 1));
  CUgraphExec cyclic = nullptr;
  EXPECT_NE(cuGraphInstantiate(&cyclic, other_shape, 0), CUDA_SUCCESS) << "a cycle has no replay order";
  for (CUgraph graph : {first, second, other_shape}) CHECK_CU(cuGraphDestroy(graph));
  CHECK_CU(cuGraphExecDestroy(exec));
  CHECK_CU(cuMemFree(words));
}

// A memset node and cuMemsetD2D16, each over 40 MB of pitched rows of 2-byte
// elements, set in pieces on every pool thread: each row's elements take the
// value, the pitch gaps keep theirs.
TEST_F(DriverClient, LargePitchedSetsSetEachRowAndLeaveTheGaps) {
  constexpr size_t kWidth = 1999, kPitch = 4096, kRows = 10000;  // elements, bytes, rows
  CUdeviceptr rows = 0;
  CHECK_CU(cuMemAlloc(&rows, kPitch * kRows));
  // The first wrong byte, or out.size(): the set starts 2 bytes into each row, off every 16-byte boundary.
  auto first_wrong = [&](unsigned short value) {
    std::vector<unsigned char> out(kPitch * kRows);
    EXPECT_EQ(cuMemcpyDtoH(out.data(), rows, out.size()), CUDA_SUCCESS);
    for (size_t i = 0; i < out.size(); ++i) {
      const size_t column = i % kPitch;
      const bool inside = column >= 2 && column < 2 + 2 * kWidth;
      const unsigned char expected = !inside ? 0xee : (column % 2 == 0 ? value & 0xff : value >> 8);
      if (out[i] != expected) return i;
    }
    return out.size();
  };
  CHECK_CU(cuMemsetD8(rows, 0xee, kPitch * kRows));
  CUgraph graph = nullptr;
  CHECK_CU(cuGraphCreate(&graph, 0));
  CUgraphNode set = nullptr;
  CUDA_MEMSET_NODE_PARAMS set_params{rows + 2, kPitch, 0xa55a, 2, kWidth, kRows};
  CHECK_CU(cuGraphAddMemsetNode(&set, graph, nullptr, 0, &set_params, context_));
  CUgraphExec exec = nullptr;
  CHECK_CU(cuGraphInstantiate(&exec, graph, 0));
  CHECK_CU(cuGraphLaunch(exec, nullptr));
  CHECK_CU(cuCtxSynchronize());
  EXPECT_EQ(first_wrong(0xa55a), kPitch * kRows) << "memset node: first wrong byte";
  CHECK_CU(cuGraphExecDestroy(exec));
  CHECK_CU(cuGraphDestroy(graph));

  CHECK_CU(cuMemsetD8(rows, 0xee, kPitch * kRows));
  CHECK_CU(cuMemsetD2D16(rows + 2, kPitch, 0x3cc3, kWidth, kRows));
  EXPECT_EQ(first_wrong(0x3cc3), kPitch * kRows) << "cuMemsetD2D16: first wrong byte";
  CHECK_CU(cuMemFree(rows));
}

// A 2-D copy between a pitched allocation and registered host memory.
TEST_F(DriverClient, PitchedCopiesReachRegisteredHostMemory) {
  constexpr size_t kWidth = 3, kHeight = 4;
  CUdeviceptr pitched = 0;
  size_t pitch = 0;
  CHECK_CU(cuMemAllocPitch(&pitched, &pitch, kWidth * sizeof(unsigned), kHeight, sizeof(unsigned)));
  EXPECT_GE(pitch, kWidth * sizeof(unsigned));
  std::vector<unsigned> host(kWidth * kHeight);
  for (size_t i = 0; i < host.size(); ++i) host[i] = unsigned(i);
  CHECK_CU(cuMemHostRegister(host.data(), host.size() * sizeof(unsigned), 0));
  EXPECT_EQ(cuMemHostRegister(host.data(), 4, 0), CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED);
  CUDA_MEMCPY2D up{};
  up.srcMemoryType = CU_MEMORYTYPE_HOST;
  up.srcHost = host.data();
  up.srcPitch = kWidth * sizeof(unsigned);
  up.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  up.dstDevice = pitched;
  up.dstPitch = pitch;
  up.WidthInBytes = kWidth * sizeof(unsigned);
  up.Height = kHeight;
  CHECK_CU(cuMemcpy2D(&up));
  std::vector<unsigned> row(kWidth);
  CHECK_CU(cuMemcpyDtoH(row.data(), pitched + 2 * pitch, kWidth * sizeof(unsigned)));
  EXPECT_EQ(row, (std::vector<unsigned>{6, 7, 8}));
  up.dstPitch = 1;  // rows would overlap
  EXPECT_EQ(cuMemcpy2D(&up), CUDA_ERROR_INVALID_VALUE);
  CHECK_CU(cuMemHostUnregister(host.data()));
  EXPECT_EQ(cuMemHostUnregister(host.data()), CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED);
  CHECK_CU(cuMemFree(pitched));
}

// Extensible launches run as plain ones; what the device cannot do (a
// cooperative grid) is refused with the documented code, never run wrongly.
TEST_F(DriverClient, ExtensibleLaunchesPeerCopiesAndPointerQueries) {
  CUdeviceptr words = 0, copy = 0;
  CHECK_CU(cuMemAlloc(&words, 8 * sizeof(unsigned)));
  CHECK_CU(cuMemAlloc(&copy, 8 * sizeof(unsigned)));
  unsigned n = 8;
  void* args[] = {&words, &n};
  CUlaunchAttribute cooperative{};
  cooperative.id = CU_LAUNCH_ATTRIBUTE_COOPERATIVE;
  cooperative.value.cooperative = 1;
  CUlaunchConfig config{1, 1, 1, 8, 1, 1, 0, nullptr, nullptr, 0};
  CHECK_CU(cuLaunchKernelEx(&config, kernel("fill_index"), args, nullptr));
  config.attrs = &cooperative;
  config.numAttrs = 1;
  EXPECT_EQ(cuLaunchKernelEx(&config, kernel("fill_index"), args, nullptr), CUDA_ERROR_NOT_SUPPORTED);
  CHECK_CU(cuMemcpyPeer(copy, context_, words, context_, 8 * sizeof(unsigned)));
  EXPECT_EQ(read(copy, 8), (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7}));

  unsigned memory_type = 99;
  CUdeviceptr range_start = 0;
  void* host_view = reinterpret_cast<void*>(1);
  CUpointer_attribute asked[] = {CU_POINTER_ATTRIBUTE_MEMORY_TYPE, CU_POINTER_ATTRIBUTE_RANGE_START_ADDR,
                                 CU_POINTER_ATTRIBUTE_HOST_POINTER};
  void* answers[] = {&memory_type, &range_start, &host_view};
  CHECK_CU(cuPointerGetAttributes(3, asked, answers, copy + 4));
  EXPECT_EQ(memory_type, unsigned(CU_MEMORYTYPE_DEVICE));
  EXPECT_EQ(range_start, copy);
  EXPECT_EQ(host_view, nullptr) << "device memory has no host view";
  int on_stack = 0;
  CHECK_CU(cuPointerGetAttributes(3, asked, answers, CUdeviceptr(reinterpret_cast<uintptr_t>(&on_stack))));
  EXPECT_EQ(memory_type, 0u) << "an address the driver does not know reads as empty";
  unsigned single = 0;
  EXPECT_EQ(cuPointerGetAttribute(&single, CU_POINTER_ATTRIBUTE_MEMORY_TYPE,
                                  CUdeviceptr(reinterpret_cast<uintptr_t>(&on_stack))),
            CUDA_ERROR_INVALID_VALUE);

  const unsigned char fatbin_header[16] = {0x50, 0xed, 0x55, 0xba, 1, 0, 0x10, 0};
  CUmodule refused = nullptr;
  EXPECT_EQ(cuModuleLoadFatBinary(&refused, fatbin_header), CUDA_ERROR_NO_BINARY_FOR_GPU);
  EXPECT_EQ(cuModuleLoadDataEx(&refused, fatbin_header, 0, nullptr, nullptr), CUDA_ERROR_NO_BINARY_FOR_GPU);
  CHECK_CU(cuMemFree(words));
  CHECK_CU(cuMemFree(copy));
}

// The device has one context: a created context is it, taken once more and
// pushed as current; destroying it pops it and gives that reference back.
TEST_F(DriverClient, ACreatedContextIsTheDevicesOneContextPushedAsCurrent) {
  CUcontext created = nullptr;
  CHECK_CU(cuCtxCreate(&created, nullptr, CU_CTX_SCHED_BLOCKING_SYNC, device_));
  CUcontext current = nullptr;
  CHECK_CU(cuCtxGetCurrent(&current));
  EXPECT_EQ(current, created);
  unsigned flags = 0;
  CHECK_CU(cuCtxGetFlags(&flags));
  EXPECT_EQ(flags & CU_CTX_SCHED_MASK, unsigned(CU_CTX_SCHED_BLOCKING_SYNC));
  CUdeviceptr word = 0;
  CHECK_CU(cuMemAlloc(&word, sizeof(unsigned)));
  CHECK_CU(cuMemsetD32(word, 5, 1));
  EXPECT_EQ(read(word, 1)[0], 5u);
  CHECK_CU(cuMemFree(word));
  CUexecAffinityParam affinity{};
  affinity.type = CU_EXEC_AFFINITY_TYPE_SM_COUNT;
  affinity.param.smCount.val = 1;
  CUctxCreateParams with_affinity{&affinity, 1, nullptr};
  CUcontext refused = nullptr;
  EXPECT_EQ(cuCtxCreate(&refused, &with_affinity, 0, device_), CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY);
  EXPECT_EQ(cuCtxCreate(&refused, nullptr, 0, 1), CUDA_ERROR_INVALID_DEVICE);
  CHECK_CU(cuCtxDestroy(created));
  CHECK_CU(cuCtxGetCurrent(&current));
  EXPECT_EQ(current, context_) << "the context current before the creation is current again";
  EXPECT_EQ(cuCtxDestroy(created), CUDA_ERROR_INVALID_CONTEXT) << "destroyed once only";
  unsigned primary_flags = 0;
  int active = 0;
  CHECK_CU(cuDevicePrimaryCtxGetState(device_, &primary_flags, &active));
  EXPECT_EQ(active, 1) << "the primary context's own retain stands";
}

TEST_F(DriverClient, PageLockedMemoryKeepsTheFlagsItWasAllocatedWith) {
  void* mapped = nullptr;
  CHECK_CU(cuMemHostAlloc(&mapped, 64, CU_MEMHOSTALLOC_DEVICEMAP | CU_MEMHOSTALLOC_PORTABLE));
  unsigned flags = 0;
  CHECK_CU(cuMemHostGetFlags(&flags, static_cast<char*>(mapped) + 10));
  EXPECT_EQ(flags, unsigned(CU_MEMHOSTALLOC_DEVICEMAP | CU_MEMHOSTALLOC_PORTABLE));
  int pageable = 0;
  EXPECT_EQ(cuMemHostGetFlags(&flags, &pageable), CUDA_ERROR_INVALID_VALUE);
  CHECK_CU(cuMemFreeHost(mapped));
}

// The capture query: the capture's id, its graph (the one the capture ends
// with) and the nodes the next captured work will follow.
TEST_F(DriverClient, TheCaptureQueryGivesTheCapturesIdGraphAndFrontier) {
  CUstream stream = nullptr;
  CHECK_CU(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  CUstreamCaptureStatus status = CU_STREAM_CAPTURE_STATUS_ACTIVE;
  CHECK_CU(cuStreamGetCaptureInfo(stream, &status, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(status, CU_STREAM_CAPTURE_STATUS_NONE);
  CUdeviceptr word = 0;
  CHECK_CU(cuMemAlloc(&word, sizeof(unsigned)));
  cuuint64_t ids[2] = {};
  CUgraph capturing = nullptr;
  for (cuuint64_t& id : ids) {
    CHECK_CU(cuStreamBeginCapture(stream, CU_STREAM_CAPTURE_MODE_GLOBAL));
    const CUgraphNode* frontier = nullptr;
    size_t count = 99;
    CHECK_CU(cuStreamGetCaptureInfo(stream, &status, &id, &capturing, &frontier, nullptr, &count));
    EXPECT_EQ(status, CU_STREAM_CAPTURE_STATUS_ACTIVE);
    EXPECT_EQ(count, 0u) << "nothing captured yet";
    CHECK_CU(cuMemsetD32Async(word, 1, 1, stream));
    const CUgraphEdgeData* edges = nullptr;
    CHECK_CU(cuStreamGetCaptureInfo(stream, &status, nullptr, nullptr, &frontier, &edges, &count));
    ASSERT_EQ(count, 1u);
    ASSERT_NE(edges, nullptr);
    EXPECT_EQ(edges[0].type, CU_GRAPH_DEPENDENCY_TYPE_DEFAULT);
    const CUgraphNode set_node = frontier[0];
    CUgraph graph = nullptr;
    CHECK_CU(cuStreamEndCapture(stream, &graph));
    EXPECT_EQ(graph, capturing) << "the graph the capture was recording into";
    CUgraphNode nodes[1] = {};
    size_t node_count = 1;
    CHECK_CU(cuGraphGetNodes(graph, nodes, &node_count));
    EXPECT_EQ(nodes[0], set_node);
    CHECK_CU(cuGraphDestroy(graph));
  }
  EXPECT_NE(ids[0], ids[1]) << "each capture has an id of its own";
  CHECK_CU(cuMemFree(word));
  CHECK_CU(cuStreamDestroy(stream));
}

}  // namespace

namespace {

cuuint64_t pool_bytes(CUmemoryPool pool, CUmemPool_attribute attribute) {
  cuuint64_t value = ~cuuint64_t{0};
  EXPECT_EQ(cuMemPoolGetAttribute(pool, attribute, &value), CUDA_SUCCESS) << "attribute " << attribute;
  return value;
}

// A pool counts what it hands out, keeps its high-water marks until they are
// reset, refuses what passes its size, and becomes the device's current pool
// on request; destroying it gives the default pool back.
TEST_F(DriverClient, MemoryPoolsCountTheirAllocationsAndServeAsTheCurrentPool) {
  CUmemoryPool default_pool = nullptr, current = nullptr;
  CHECK_CU(cuDeviceGetDefaultMemPool(&default_pool, device_));
  CHECK_CU(cuDeviceGetMemPool(&current, device_));
  EXPECT_EQ(current, default_pool);

  CUmemPoolProps props{};
  props.allocType = CU_MEM_ALLOCATION_TYPE_PINNED;
  props.location = {CU_MEM_LOCATION_TYPE_DEVICE, 0};
  props.maxSize = 4096;
  CUmemoryPool pool = nullptr;
  CHECK_CU(cuMemPoolCreate(&pool, &props));
  CHECK_CU(cuDeviceSetMemPool(device_, pool));
  CUstream stream = nullptr;
  CHECK_CU(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  CUdeviceptr words = 0, other = 0, too_much = 0;
  CHECK_CU(cuMemAllocAsync(&words, 1024, stream));  // from the current pool
  CHECK_CU(cuMemAllocFromPoolAsync(&other, 2048, pool, stream));
  EXPECT_EQ(cuMemAllocFromPoolAsync(&too_much, 2048, pool, stream), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(pool_bytes(pool, CU_MEMPOOL_ATTR_USED_MEM_CURRENT), 3072u);
  CHECK_CU(cuMemsetD32Async(words, 7, 256, stream));
  CHECK_CU(cuStreamSynchronize(stream));
  EXPECT_EQ(read(words, 256), std::vector<unsigned>(256, 7u));
  CHECK_CU(cuMemFreeAsync(words, stream));
  CHECK_CU(cuMemFreeAsync(other, stream));
  EXPECT_EQ(pool_bytes(pool, CU_MEMPOOL_ATTR_USED_MEM_CURRENT), 0u);
  EXPECT_EQ(pool_bytes(pool, CU_MEMPOOL_ATTR_USED_MEM_HIGH), 3072u);
  cuuint64_t reset = 0, nonzero = 1;
  CHECK_CU(cuMemPoolSetAttribute(pool, CU_MEMPOOL_ATTR_USED_MEM_HIGH, &reset));
  EXPECT_EQ(pool_bytes(pool, CU_MEMPOOL_ATTR_USED_MEM_HIGH), 0u);
  EXPECT_EQ(cuMemPoolSetAttribute(pool, CU_MEMPOOL_ATTR_USED_MEM_HIGH, &nonzero), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemPoolSetAttribute(pool, CU_MEMPOOL_ATTR_USED_MEM_CURRENT, &reset), CUDA_ERROR_INVALID_VALUE);
  cuuint64_t threshold = 1 << 20;
  CHECK_CU(cuMemPoolSetAttribute(pool, CU_MEMPOOL_ATTR_RELEASE_THRESHOLD, &threshold));
  EXPECT_EQ(pool_bytes(pool, CU_MEMPOOL_ATTR_RELEASE_THRESHOLD), threshold);
  int reuse = 0;
  CHECK_CU(cuMemPoolSetAttribute(pool, CU_MEMPOOL_ATTR_REUSE_ALLOW_OPPORTUNISTIC, &reuse));
  reuse = 1;
  CHECK_CU(cuMemPoolGetAttribute(pool, CU_MEMPOOL_ATTR_REUSE_ALLOW_OPPORTUNISTIC, &reuse));
  EXPECT_EQ(reuse, 0);
  CHECK_CU(cuMemPoolTrimTo(pool, 0));

  CUmemAccessDesc access{{CU_MEM_LOCATION_TYPE_DEVICE, 0}, CU_MEM_ACCESS_FLAGS_PROT_READWRITE};
  CHECK_CU(cuMemPoolSetAccess(pool, &access, 1));
  CUmemAccess_flags flags = CU_MEM_ACCESS_FLAGS_PROT_NONE;
  CHECK_CU(cuMemPoolGetAccess(&flags, pool, &access.location));
  EXPECT_EQ(flags, CU_MEM_ACCESS_FLAGS_PROT_READWRITE);

  CHECK_CU(cuMemPoolDestroy(pool));
  CHECK_CU(cuDeviceGetMemPool(&current, device_));
  EXPECT_EQ(current, default_pool) << "destroying the current pool gives the default back";
  EXPECT_EQ(cuMemAllocFromPoolAsync(&too_much, 16, pool, stream), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemPoolDestroy(default_pool), CUDA_ERROR_INVALID_VALUE);
  props.handleTypes = CU_MEM_HANDLE_TYPE_POSIX_FILE_DESCRIPTOR;
  EXPECT_EQ(cuMemPoolCreate(&pool, &props), CUDA_ERROR_NOT_SUPPORTED) << "no handle type is offered";
  int handle_types = -1;
  CHECK_CU(cuDeviceGetAttribute(&handle_types, CU_DEVICE_ATTRIBUTE_MEMPOOL_SUPPORTED_HANDLE_TYPES, device_));
  EXPECT_EQ(handle_types, 0);
  CHECK_CU(cuStreamDestroy(stream));
}

}  // namespace

namespace {

std::vector<char> file_bytes(const char* path) {
  std::vector<char> bytes;
  if (FILE* file = std::fopen(path, "rb")) {
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
  }
  return bytes;
}

// A library loaded from an image in memory holds the module's kernels: counted,
// enumerated and found by name, each with its name, parameter layout and
// module, and launched through the function cuKernelGetFunction gives.
TEST_F(DriverClient, LibrariesGiveKernelsThatLaunchAndDescribeThemselvesAndLinksGiveModulesBack) {
  const std::vector<char> image = file_bytes(SOFTGPU_TEST_MODULE);
  ASSERT_FALSE(image.empty());
  CUlibrary library = nullptr;
  CHECK_CU(cuLibraryLoadData(&library, image.data(), nullptr, nullptr, 0, nullptr, nullptr, 0));
  unsigned count = 0, module_count = 0;
  CHECK_CU(cuLibraryGetKernelCount(&count, library));
  CUmodule module = nullptr;
  CHECK_CU(cuLibraryGetModule(&module, library));
  CHECK_CU(cuModuleGetFunctionCount(&module_count, module));
  EXPECT_EQ(count, module_count);
  std::vector<CUkernel> kernels(count);
  CHECK_CU(cuLibraryEnumerateKernels(kernels.data(), count, library));
  EXPECT_EQ(cuLibraryEnumerateKernels(kernels.data(), count + 1, library), CUDA_ERROR_INVALID_VALUE);
  CUkernel store = nullptr;
  CHECK_CU(cuLibraryGetKernel(&store, library, "store_word"));
  EXPECT_NE(std::find(kernels.begin(), kernels.end(), store), kernels.end()) << "enumerated with the rest";
  const char* name = nullptr;
  CHECK_CU(cuKernelGetName(&name, store));
  EXPECT_STREQ(name, "store_word");
  struct Param {
    size_t offset, size;
  };
  for (auto [index, expected] : std::vector<std::pair<size_t, Param>>{{0, {0, 8}}, {1, {8, 4}}}) {
    Param got{~size_t{0}, ~size_t{0}};
    CHECK_CU(cuKernelGetParamInfo(store, index, &got.offset, &got.size));
    EXPECT_EQ(got.offset, expected.offset) << "parameter " << index;
    EXPECT_EQ(got.size, expected.size) << "parameter " << index;
  }
  size_t offset = 0;
  EXPECT_EQ(cuKernelGetParamInfo(store, 2, &offset, nullptr), CUDA_ERROR_INVALID_VALUE);

  CUfunction function = nullptr;
  CHECK_CU(cuKernelGetFunction(&function, store));
  CUmodule of_function = nullptr;
  CHECK_CU(cuFuncGetModule(&of_function, function));
  EXPECT_EQ(of_function, module);
  CHECK_CU(cuFuncGetName(&name, function));
  EXPECT_STREQ(name, "store_word");
  CUlibrary of_kernel = nullptr;
  CHECK_CU(cuKernelGetLibrary(&of_kernel, store));
  EXPECT_EQ(of_kernel, library);
  CUdeviceptr word = 0;
  CHECK_CU(cuMemAlloc(&word, sizeof(unsigned)));
  unsigned value = 1234;
  void* args[] = {&word, &value};
  CHECK_CU(cuLaunchKernel(function, 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr));
  CHECK_CU(cuCtxSynchronize());
  EXPECT_EQ(read(word, 1), std::vector<unsigned>{1234u});
  CUdeviceptr table = 0;
  size_t table_bytes = 0;
  CHECK_CU(cuLibraryGetGlobal(&table, &table_bytes, library, "global_table"));
  EXPECT_EQ(table_bytes, 4 * sizeof(unsigned));
  CHECK_CU(cuMemFree(word));

  // A link of one CPU module gives it back, loadable; a second module cannot join it.
  CUlinkState link = nullptr;
  CHECK_CU(cuLinkCreate(0, nullptr, nullptr, &link));
  CHECK_CU(cuLinkAddData(link, CU_JIT_INPUT_LIBRARY, const_cast<char*>(image.data()), image.size(), "module", 0,
                         nullptr, nullptr));
  char cubin_like[] =
      "\x7f"
      "ELF";
  EXPECT_NE(cuLinkAddData(link, CU_JIT_INPUT_CUBIN, cubin_like, sizeof cubin_like, "cubin", 0, nullptr, nullptr),
            CUDA_SUCCESS);
  void* linked = nullptr;
  size_t linked_size = 0;
  CHECK_CU(cuLinkComplete(link, &linked, &linked_size));
  ASSERT_EQ(linked_size, image.size());
  CUmodule from_link = nullptr;
  CHECK_CU(cuModuleLoadData(&from_link, linked));
  CHECK_CU(cuModuleUnload(from_link));
  CHECK_CU(cuLinkDestroy(link));
  EXPECT_EQ(cuLinkDestroy(link), CUDA_ERROR_INVALID_HANDLE);

  CHECK_CU(cuLibraryUnload(library));
  EXPECT_EQ(cuLibraryGetModule(&module, library), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuKernelGetFunction(&function, store), CUDA_ERROR_INVALID_HANDLE);
}

}  // namespace

namespace {

// A stream that waits for a word runs nothing after the wait until another
// stream writes it; a batch does the same in one call; streams answer their
// id, device and context, and the context calls of CUDA 13 take the context.
TEST_F(DriverClient, StreamMemoryOperationsOrderStreamsThroughWords) {
  CUstream waiting = nullptr, writing = nullptr;
  CHECK_CU(cuStreamCreate(&waiting, CU_STREAM_NON_BLOCKING));
  CHECK_CU(cuStreamCreate(&writing, CU_STREAM_NON_BLOCKING));
  CUdeviceptr words = 0;
  CHECK_CU(cuMemAlloc(&words, 4 * sizeof(unsigned long long)));
  CHECK_CU(cuMemsetD8(words, 0, 4 * sizeof(unsigned long long)));
  const CUdeviceptr flag = words, out = words + 8, flag64 = words + 16;
  CHECK_CU(cuStreamWaitValue32(waiting, flag, 2, CU_STREAM_WAIT_VALUE_GEQ));
  CHECK_CU(cuMemsetD32Async(out, 5, 1, waiting));
  EXPECT_EQ(cuStreamQuery(waiting), CUDA_ERROR_NOT_READY) << "the wait holds the stream";
  CHECK_CU(cuStreamWriteValue32(writing, flag, 2, CU_STREAM_WRITE_VALUE_DEFAULT));
  CHECK_CU(cuStreamSynchronize(waiting));
  EXPECT_EQ(read(out, 1), std::vector<unsigned>{5u});
  EXPECT_EQ(cuStreamWaitValue32(waiting, flag + 1, 0, 0), CUDA_ERROR_INVALID_VALUE) << "a misaligned word";

  CUstreamBatchMemOpParams ops[2] = {};
  ops[0].writeValue.operation = CU_STREAM_MEM_OP_WRITE_VALUE_64;
  ops[0].writeValue.address = flag64;
  ops[0].writeValue.value64 = 1ull << 40;
  ops[1].waitValue.operation = CU_STREAM_MEM_OP_WAIT_VALUE_64;
  ops[1].waitValue.address = flag64;
  ops[1].waitValue.value64 = 1ull << 40;
  ops[1].waitValue.flags = CU_STREAM_WAIT_VALUE_EQ;
  CHECK_CU(cuStreamBatchMemOp(writing, 2, ops, 0));
  CHECK_CU(cuStreamSynchronize(writing));
  unsigned long long word = 0;
  CHECK_CU(cuMemcpyDtoH(&word, flag64, sizeof word));
  EXPECT_EQ(word, 1ull << 40);

  unsigned long long first = 0, second = 0, context_id = 0;
  CHECK_CU(cuStreamGetId(waiting, &first));
  CHECK_CU(cuStreamGetId(writing, &second));
  EXPECT_NE(first, second);
  CUdevice device = -1;
  CHECK_CU(cuStreamGetDevice(writing, &device));
  EXPECT_EQ(device, device_);
  CUcontext context = nullptr;
  CUgreenCtx green = reinterpret_cast<CUgreenCtx>(1);
  CHECK_CU(cuStreamGetCtx_v2(writing, &context, &green));
  EXPECT_EQ(context, context_);
  EXPECT_EQ(green, nullptr);
  CHECK_CU(cuCtxGetDevice_v2(&device, context_));
  CHECK_CU(cuCtxSynchronize_v2(nullptr));
  CHECK_CU(cuCtxGetId(context_, &context_id));
  EXPECT_EQ(cuCtxSynchronize_v2(reinterpret_cast<CUcontext>(&word)), CUDA_ERROR_INVALID_CONTEXT);
  CHECK_CU(cuMemFree(words));
  CHECK_CU(cuStreamDestroy(waiting));
  CHECK_CU(cuStreamDestroy(writing));
}

}  // namespace

namespace {

// A pitched set writes the first Width elements of each of Height rows and nothing between them.
TEST_F(DriverClient, PitchedSetsWriteTheirRowsOnly) {
  CUdeviceptr pitched = 0;
  size_t pitch = 0;
  CHECK_CU(cuMemAllocPitch(&pitched, &pitch, 16, 4, 4));
  const size_t words_per_row = pitch / sizeof(unsigned);
  CHECK_CU(cuMemsetD8(pitched, 0, pitch * 4));
  CHECK_CU(cuMemsetD2D32(pitched, pitch, 9, 2, 4));
  CUstream stream = nullptr;
  CHECK_CU(cuStreamCreate(&stream, 0));
  CHECK_CU(cuMemsetD2D16Async(pitched + 8, pitch, 0x0707, 2, 3, stream));
  CHECK_CU(cuStreamSynchronize(stream));
  const std::vector<unsigned> all = read(pitched, words_per_row * 4);
  for (size_t row = 0; row < 4; ++row) {
    EXPECT_EQ(all[row * words_per_row], 9u) << "row " << row;
    EXPECT_EQ(all[row * words_per_row + 1], 9u) << "row " << row;
    EXPECT_EQ(all[row * words_per_row + 2], row < 3 ? 0x07070707u : 0u) << "row " << row;
    EXPECT_EQ(all[row * words_per_row + 3], 0u) << "row " << row;
  }
  EXPECT_EQ(cuMemsetD2D32(pitched, 4, 1, 2, 2), CUDA_ERROR_INVALID_VALUE) << "a pitch shorter than a row";
  CHECK_CU(cuStreamDestroy(stream));
  CHECK_CU(cuMemFree(pitched));
}

}  // namespace

namespace {

// Only CU_POINTER_ATTRIBUTE_SYNC_MEMOPS can be set, on memory the device gave out.
TEST_F(DriverClient, OnlyTheSynchronisationOfMemoryOperationsCanBeSet) {
  CUdeviceptr memory = 0;
  CHECK_CU(cuMemAlloc(&memory, 64));
  const int on = 1;
  CHECK_CU(cuPointerSetAttribute(&on, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, memory + 8));
  int sync = 0;
  CHECK_CU(cuPointerGetAttribute(&sync, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, memory));
  EXPECT_EQ(sync, 1);
  EXPECT_EQ(cuPointerSetAttribute(&on, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, memory), CUDA_ERROR_INVALID_VALUE);
  int stack_word = 0;
  EXPECT_EQ(cuPointerSetAttribute(&on, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, CUdeviceptr(uintptr_t(&stack_word))),
            CUDA_ERROR_INVALID_VALUE);
  CHECK_CU(cuMemFree(memory));
}

}  // namespace

namespace {

// A stream keeps the attributes set on it, a copy takes them all, and an
// attribute that is not a stream's is refused.
TEST_F(DriverClient, StreamsKeepTheirAttributes) {
  CUstream first = nullptr, second = nullptr;
  CHECK_CU(cuStreamCreate(&first, 0));
  CHECK_CU(cuStreamCreate(&second, 0));
  CUstreamAttrValue value{};
  value.accessPolicyWindow.num_bytes = 1 << 20;
  value.accessPolicyWindow.hitRatio = 0.5f;
  CHECK_CU(cuStreamSetAttribute(first, CU_LAUNCH_ATTRIBUTE_ACCESS_POLICY_WINDOW, &value));
  CUstreamAttrValue read_back{};
  CHECK_CU(cuStreamGetAttribute(first, CU_LAUNCH_ATTRIBUTE_ACCESS_POLICY_WINDOW, &read_back));
  EXPECT_EQ(read_back.accessPolicyWindow.num_bytes, size_t(1) << 20);
  EXPECT_EQ(read_back.accessPolicyWindow.hitRatio, 0.5f);
  CHECK_CU(cuStreamGetAttribute(second, CU_LAUNCH_ATTRIBUTE_ACCESS_POLICY_WINDOW, &read_back));
  EXPECT_EQ(read_back.accessPolicyWindow.num_bytes, 0u) << "another stream's attribute";
  CHECK_CU(cuStreamCopyAttributes(second, first));
  CHECK_CU(cuStreamGetAttribute(second, CU_LAUNCH_ATTRIBUTE_ACCESS_POLICY_WINDOW, &read_back));
  EXPECT_EQ(read_back.accessPolicyWindow.num_bytes, size_t(1) << 20);
  EXPECT_EQ(cuStreamSetAttribute(first, CU_LAUNCH_ATTRIBUTE_COOPERATIVE, &value), CUDA_ERROR_INVALID_VALUE);
  CHECK_CU(cuStreamDestroy(first));
  CHECK_CU(cuStreamDestroy(second));
}

}  // namespace
