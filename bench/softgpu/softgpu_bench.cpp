// The software GPU's costs, in one run:
//   empty_kernel_launch_sync   launch of an empty kernel on a stream and the wait
//                              for it, per launch (median_us; target <= 10 us)
//   empty_kernel_launch_queued launches queued back to back, per launch
//   fill_kernel/threads:N      a 1-D kernel writing 100 MiB of floats on N pool threads
//   parallel_memset/threads:N  memset of the same 100 MiB split over N threads
// The kernel at all cores should reach at least half the memset's bandwidth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/driver/sys/driver_api.h"
#include "softgpu/control.h"

namespace {

constexpr std::size_t buffer_bytes = std::size_t(100) << 20;
constexpr unsigned fill_block = 256;

void check(CUresult status, const char* what) {
  if (status == CUDA_SUCCESS) return;
  const char* name = "?";
  cuGetErrorName(status, &name);
  std::fprintf(stderr, "%s failed: %s\n", what, name);
  std::exit(1);
}

// One context, stream, module and 100 MiB device buffer for the whole run.
struct Device {
  CUcontext context = nullptr;
  CUstream stream = nullptr;
  CUmodule module = nullptr;
  CUfunction empty = nullptr, fill = nullptr;
  CUdeviceptr buffer = 0;

  Device() {
    check(cuInit(0), "cuInit");
    check(cuDevicePrimaryCtxRetain(&context, 0), "cuDevicePrimaryCtxRetain");
    check(cuCtxSetCurrent(context), "cuCtxSetCurrent");
    check(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), "cuStreamCreate");
    check(cuModuleLoad(&module, SOFTGPU_BENCH_MODULE), "cuModuleLoad");
    check(cuModuleGetFunction(&empty, module, "empty_kernel"), "cuModuleGetFunction");
    check(cuModuleGetFunction(&fill, module, "fill_floats"), "cuModuleGetFunction");
    check(cuMemAlloc_v2(&buffer, buffer_bytes), "cuMemAlloc");
    check(cuMemsetD8_v2(buffer, 0, buffer_bytes), "cuMemsetD8");  // touch every page once
  }
  static Device& get() {
    static Device device;
    check(cuCtxSetCurrent(device.context), "cuCtxSetCurrent");
    return device;
  }
};

void empty_kernel_launch_sync(benchmark::State& state) {
  Device& device = Device::get();
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    check(cuLaunchKernel(device.empty, 1, 1, 1, 1, 1, 1, 0, device.stream, nullptr, nullptr), "cuLaunchKernel");
    check(cuStreamSynchronize(device.stream), "cuStreamSynchronize");
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p90_us"] = samples[samples.size() * 9 / 10];
}

void empty_kernel_launch_queued(benchmark::State& state) {
  Device& device = Device::get();
  std::size_t queued = 0;
  for (auto _ : state) {
    check(cuLaunchKernel(device.empty, 1, 1, 1, 1, 1, 1, 0, device.stream, nullptr, nullptr), "cuLaunchKernel");
    if (++queued % 4096 == 0) check(cuStreamSynchronize(device.stream), "cuStreamSynchronize");
  }
  check(cuStreamSynchronize(device.stream), "cuStreamSynchronize");
}

void fill_kernel(benchmark::State& state) {
  Device& device = Device::get();
  softgpu::control::set_threads(unsigned(state.range(0)));
  unsigned n = unsigned(buffer_bytes / sizeof(float));
  float value = 1.5f;
  void* params[] = {&device.buffer, &value, &n};
  for (auto _ : state) {
    check(cuLaunchKernel(device.fill, (n + fill_block - 1) / fill_block, 1, 1, fill_block, 1, 1, 0, device.stream,
                         params, nullptr),
          "cuLaunchKernel");
    check(cuStreamSynchronize(device.stream), "cuStreamSynchronize");
  }
  softgpu::control::set_threads(std::thread::hardware_concurrency());
  float probe = 0;
  check(cuMemcpyDtoH_v2(&probe, device.buffer + buffer_bytes - sizeof(float), sizeof probe), "cuMemcpyDtoH");
  if (probe != value) state.SkipWithError("the kernel did not write the buffer");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer_bytes));
}

// The plain host baseline: the same buffer cleared by `threads` threads, each
// memset-ing one contiguous share; the threads live across iterations.
void parallel_memset(benchmark::State& state) {
  const unsigned threads = unsigned(state.range(0));
  auto* bytes = reinterpret_cast<unsigned char*>(uintptr_t(Device::get().buffer));
  const std::size_t share = (buffer_bytes + threads - 1) / threads;
  auto clear_share = [&](unsigned t) {
    const std::size_t begin = std::min(buffer_bytes, t * share), end = std::min(buffer_bytes, begin + share);
    std::memset(bytes + begin, int(t + 1), end - begin);
  };
  std::barrier start(threads), finish(threads);
  bool stopping = false;
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t)
    helpers.emplace_back([&, t] {
      for (;;) {
        start.arrive_and_wait();
        if (stopping) return;
        clear_share(t);
        finish.arrive_and_wait();
      }
    });
  for (auto _ : state) {
    start.arrive_and_wait();
    clear_share(0);
    finish.arrive_and_wait();
  }
  stopping = true;
  start.arrive_and_wait();
  for (auto& helper : helpers) helper.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buffer_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> counts;
  for (unsigned c = 1; c < cores; c *= 2) counts.push_back(c);
  counts.push_back(cores);

  benchmark::RegisterBenchmark("empty_kernel_launch_sync", empty_kernel_launch_sync)->MinTime(1.0)->UseRealTime();
  benchmark::RegisterBenchmark("empty_kernel_launch_queued", empty_kernel_launch_queued)->UseRealTime();
  auto* fill = benchmark::RegisterBenchmark("fill_kernel", fill_kernel);
  auto* memset_bench = benchmark::RegisterBenchmark("parallel_memset", parallel_memset);
  for (auto* b : {fill, memset_bench}) {
    b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
    for (unsigned c : counts) b->Arg(c);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
