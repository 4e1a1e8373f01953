// A runtime-API program compiled against the toolkit's own cuda_runtime_api.h
// and linked against our runtime library (libcudart.so.13 of this project),
// over the software GPU: the records it fills are those of the toolkit's
// header, its statuses the runtime's.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#define CHECK_RT(expression) ASSERT_EQ((expression), cudaSuccess) << #expression

namespace {

TEST(RuntimeClient, AnswersVersionsAndOneDeviceWithItsProperties) {
  int driver = 0, runtime = 0, count = 0, device = -1;
  CHECK_RT(cudaDriverGetVersion(&driver));
  CHECK_RT(cudaRuntimeGetVersion(&runtime));
  EXPECT_GE(driver, runtime);
  CHECK_RT(cudaGetDeviceCount(&count));
  EXPECT_EQ(count, 1);
  CHECK_RT(cudaSetDevice(0));
  CHECK_RT(cudaGetDevice(&device));
  EXPECT_EQ(device, 0);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  cudaDeviceProp prop{};
  std::memset(prop.reserved, 0x5a, sizeof prop.reserved);
  CHECK_RT(cudaGetDeviceProperties(&prop, 0));
  EXPECT_STREQ(prop.name, "Vorn Software GPU");
  EXPECT_EQ(prop.major, 8);
  EXPECT_EQ(prop.minor, 6);
  EXPECT_EQ(prop.warpSize, 32);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_EQ(prop.maxThreadsDim[2], 64);
  EXPECT_EQ(prop.maxGridSize[1], 65535);
  EXPECT_EQ(prop.sharedMemPerBlock, 48u * 1024);
  EXPECT_EQ(prop.maxThreadsPerMultiProcessor, 1536);
  EXPECT_GT(prop.multiProcessorCount, 0);
  EXPECT_GT(prop.totalGlobalMem, 0u);
  EXPECT_EQ(prop.memoryPoolsSupported, 1);
  EXPECT_EQ(prop.reserved[55], 0) << "the whole record of this header is filled";
  int value = 0;
  CHECK_RT(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 0));
  EXPECT_EQ(value, prop.multiProcessorCount);
}

TEST(RuntimeClient, CopiesAndSetsInEveryDirection) {
  const size_t n = 4096;
  std::vector<unsigned char> host(n), back(n, 0);
  for (size_t i = 0; i < n; ++i) host[i] = static_cast<unsigned char>(i * 7);
  void *a = nullptr, *b = nullptr;
  CHECK_RT(cudaMalloc(&a, n));
  CHECK_RT(cudaMalloc(&b, n));
  CHECK_RT(cudaMemcpy(a, host.data(), n, cudaMemcpyHostToDevice));
  CHECK_RT(cudaMemcpy(b, a, n, cudaMemcpyDeviceToDevice));
  CHECK_RT(cudaMemcpy(back.data(), b, n, cudaMemcpyDefault));
  EXPECT_EQ(back, host);
  CHECK_RT(cudaMemset(b, 0xab, n / 2));
  CHECK_RT(cudaMemcpy(back.data(), b, n, cudaMemcpyDeviceToHost));
  EXPECT_EQ(back[0], 0xab);
  EXPECT_EQ(back[n / 2], host[n / 2]);
  // Rows of 100 bytes out of rows of 128.
  CHECK_RT(cudaMemcpy2D(back.data(), 100, a, 128, 100, 8, cudaMemcpyDeviceToHost));
  EXPECT_EQ(back[100], host[128]);
  EXPECT_EQ(cudaMemcpy(back.data(), a, n, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
  size_t free_bytes = 0, total_bytes = 0;
  CHECK_RT(cudaMemGetInfo(&free_bytes, &total_bytes));
  EXPECT_LT(free_bytes, total_bytes);
  CHECK_RT(cudaFree(a));
  CHECK_RT(cudaFree(b));
  EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue) << "a second free";
  cudaGetLastError();
}

TEST(RuntimeClient, StreamsEventsAndStreamOrderedMemory) {
  cudaStream_t stream = nullptr;
  CHECK_RT(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking));
  unsigned flags = 0;
  CHECK_RT(cudaStreamGetFlags(stream, &flags));
  EXPECT_EQ(flags, unsigned(cudaStreamNonBlocking));
  cudaEvent_t start = nullptr, stop = nullptr;
  CHECK_RT(cudaEventCreate(&start));
  CHECK_RT(cudaEventCreate(&stop));
  void* memory = nullptr;
  CHECK_RT(cudaEventRecord(start, stream));
  CHECK_RT(cudaMallocAsync(&memory, 1 << 20, stream));
  CHECK_RT(cudaMemsetAsync(memory, 1, 1 << 20, stream));
  std::vector<unsigned char> host(16);
  CHECK_RT(cudaMemcpyAsync(host.data(), memory, host.size(), cudaMemcpyDeviceToHost, stream));
  CHECK_RT(cudaFreeAsync(memory, stream));
  CHECK_RT(cudaEventRecord(stop, stream));
  CHECK_RT(cudaStreamSynchronize(stream));
  EXPECT_EQ(host, std::vector<unsigned char>(16, 1));
  CHECK_RT(cudaEventQuery(stop));
  float milliseconds = -1;
  CHECK_RT(cudaEventElapsedTime(&milliseconds, start, stop));
  EXPECT_GE(milliseconds, 0.0f);
  CHECK_RT(cudaStreamQuery(stream));
  CHECK_RT(cudaEventDestroy(start));
  CHECK_RT(cudaEventDestroy(stop));
  CHECK_RT(cudaStreamDestroy(stream));
}

TEST(RuntimeClient, CapturedWorkReplaysAsAGraph) {
  cudaStream_t stream = nullptr;
  CHECK_RT(cudaStreamCreate(&stream));
  unsigned* words = nullptr;
  CHECK_RT(cudaMalloc(reinterpret_cast<void**>(&words), 64 * sizeof(unsigned)));
  CHECK_RT(cudaMemset(words, 0, 64 * sizeof(unsigned)));
  CHECK_RT(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal));
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  CHECK_RT(cudaStreamIsCapturing(stream, &status));
  EXPECT_EQ(status, cudaStreamCaptureStatusActive);
  CHECK_RT(cudaMemsetAsync(words, 0x11, 64 * sizeof(unsigned), stream));
  cudaGraph_t graph = nullptr;
  CHECK_RT(cudaStreamEndCapture(stream, &graph));
  std::vector<unsigned> host(64, 0);
  CHECK_RT(cudaMemcpy(host.data(), words, 64 * sizeof(unsigned), cudaMemcpyDeviceToHost));
  EXPECT_EQ(host[0], 0u) << "captured work does not run";
  cudaGraphExec_t exec = nullptr;
  CHECK_RT(cudaGraphInstantiate(&exec, graph, 0));
  CHECK_RT(cudaGraphLaunch(exec, stream));
  CHECK_RT(cudaStreamSynchronize(stream));
  CHECK_RT(cudaMemcpy(host.data(), words, 64 * sizeof(unsigned), cudaMemcpyDeviceToHost));
  EXPECT_EQ(host, std::vector<unsigned>(64, 0x11111111u));
  CHECK_RT(cudaGraphExecDestroy(exec));
  CHECK_RT(cudaGraphDestroy(graph));
  CHECK_RT(cudaFree(words));
  CHECK_RT(cudaStreamDestroy(stream));
}

TEST(RuntimeClient, PointerAttributesAndHostMemory) {
  void *device = nullptr, *pinned = nullptr;
  CHECK_RT(cudaMalloc(&device, 256));
  CHECK_RT(cudaMallocHost(&pinned, 256));
  std::vector<char> pageable(4096);
  CHECK_RT(cudaHostRegister(pageable.data(), pageable.size(), cudaHostRegisterDefault));
  struct Case {
    const void* pointer;
    cudaMemoryType type;
  };
  for (const Case& c : {Case{device, cudaMemoryTypeDevice}, Case{pinned, cudaMemoryTypeHost},
                        Case{pageable.data(), cudaMemoryTypeHost}, Case{&pageable, cudaMemoryTypeUnregistered}}) {
    cudaPointerAttributes attributes{};
    CHECK_RT(cudaPointerGetAttributes(&attributes, c.pointer));
    EXPECT_EQ(attributes.type, c.type) << c.pointer;
  }
  void* mapped = nullptr;
  CHECK_RT(cudaHostGetDevicePointer(&mapped, pinned, 0));
  EXPECT_EQ(mapped, pinned) << "host memory is the device's";
  CHECK_RT(cudaHostUnregister(pageable.data()));
  CHECK_RT(cudaFreeHost(pinned));
  CHECK_RT(cudaFree(device));
}

TEST(RuntimeClient, ErrorsHaveNamesAndTheLastErrorIsPerThread) {
  struct Case {
    cudaError_t error;
    const char* name;
  };
  for (auto [error, name] : {Case{cudaSuccess, "cudaSuccess"}, Case{cudaErrorInvalidValue, "cudaErrorInvalidValue"},
                             Case{cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation"},
                             Case{cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration"},
                             Case{cudaErrorIllegalAddress, "cudaErrorIllegalAddress"}}) {
    EXPECT_STREQ(cudaGetErrorName(error), name);
    EXPECT_GT(std::strlen(cudaGetErrorString(error)), 0u);
  }
  EXPECT_NE(std::string(cudaGetErrorString(cudaErrorInvalidValue)), cudaGetErrorString(cudaErrorMemoryAllocation));
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  void* too_big = nullptr;
  EXPECT_EQ(cudaMalloc(&too_big, size_t(1) << 60), cudaErrorMemoryAllocation);
  cudaError_t other_thread = cudaErrorUnknown;
  std::thread([&] { other_thread = cudaGetLastError(); }).join();
  EXPECT_EQ(other_thread, cudaSuccess) << "another thread's error is not this one's";
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
