// The software GPU's costs, in one run:
//   empty_kernel_launch_sync   launch of an empty kernel on a stream and the wait
//                              for it, per launch (median_us; target <= 10 us)
//                              with p90, p99 and the mean (target: mean <= 2x median, <= 5 us)
//   empty_kernel_launch_queued launches queued back to back, per launch
//   queued_*                   host CPU time of a queued 8-byte copy, 8-byte set and
//                              timing-free event record (cpu_ns_per_op; target < 300 ns)
//   fill_kernel/threads:N      a 1-D kernel writing 100 MiB of floats on N pool threads
//   parallel_memset/threads:N  memset of the same 100 MiB split over N threads
// The kernel at all cores should reach at least half the memset's bandwidth.
#include <benchmark/benchmark.h>

#include <time.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "softgpu/control.h"
#include "support/driver_session.h"
#include "support/host_team.h"

namespace {

using vorn::bench::check;

constexpr std::size_t kBufferBytes = std::size_t(100) << 20;
constexpr unsigned kFillBlock = 256;

// One context, stream, module and 100 MiB device buffer for the whole run.
struct Device : vorn::bench::DriverSession {
  CUfunction empty = function("empty_kernel"), fill = function("fill_floats");
  CUdeviceptr buffer = 0;

  Device() : DriverSession(SOFTGPU_BENCH_MODULE) {
    check(cuMemAlloc_v2(&buffer, kBufferBytes), "cuMemAlloc");
    check(cuMemsetD8_v2(buffer, 0, kBufferBytes), "cuMemsetD8");  // touch every page once
  }
  static Device& get() { return vorn::bench::run_session<Device>(); }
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
  double total = 0;
  for (double sample : samples) total += sample;
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p90_us"] = samples[samples.size() * 9 / 10];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  state.counters["mean_us"] = total / double(samples.size());
  state.counters["mean/median"] = total / double(samples.size()) / samples[samples.size() / 2];
}

// Host CPU time of one queued operation of each kind (the stream drains
// outside the timed part); targets under 300 ns each.
double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

template <typename Queue>
void queued_operation(benchmark::State& state, Queue&& queue) {
  Device& device = Device::get();
  constexpr int kBatch = 64;
  double cpu_ns = 0;
  for (auto _ : state) {
    const double start = thread_cpu_ns();
    for (int i = 0; i < kBatch; ++i) queue(device);
    cpu_ns += thread_cpu_ns() - start;
    state.PauseTiming();
    check(cuStreamSynchronize(device.stream), "cuStreamSynchronize");
    state.ResumeTiming();
  }
  state.counters["cpu_ns_per_op"] = cpu_ns / double(state.iterations() * kBatch);
}

void queued_copy_8_bytes(benchmark::State& state) {
  static const unsigned long long kWord = 0x0123456789abcdefull;
  queued_operation(state, [](Device& device) {
    check(cuMemcpyHtoDAsync_v2(device.buffer, &kWord, sizeof kWord, device.stream), "cuMemcpyHtoDAsync");
  });
}

void queued_memset_8_bytes(benchmark::State& state) {
  queued_operation(
      state, [](Device& device) { check(cuMemsetD8Async(device.buffer, 1, 8, device.stream), "cuMemsetD8Async"); });
}

void queued_event_record_without_timing(benchmark::State& state) {
  static CUevent event = [] {
    CUevent made = nullptr;
    check(cuEventCreate(&made, CU_EVENT_DISABLE_TIMING), "cuEventCreate");
    return made;
  }();
  queued_operation(state, [](Device& device) { check(cuEventRecord(event, device.stream), "cuEventRecord"); });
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
  unsigned n = unsigned(kBufferBytes / sizeof(float));
  float value = 1.5f;
  void* params[] = {&device.buffer, &value, &n};
  for (auto _ : state) {
    check(cuLaunchKernel(device.fill, (n + kFillBlock - 1) / kFillBlock, 1, 1, kFillBlock, 1, 1, 0, device.stream,
                         params, nullptr),
          "cuLaunchKernel");
    check(cuStreamSynchronize(device.stream), "cuStreamSynchronize");
  }
  softgpu::control::set_threads(std::thread::hardware_concurrency());
  float probe = 0;
  check(cuMemcpyDtoH_v2(&probe, device.buffer + kBufferBytes - sizeof(float), sizeof probe), "cuMemcpyDtoH");
  if (probe != value) state.SkipWithError("the kernel did not write the buffer");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferBytes));
}

// The plain host baseline: the same buffer cleared by `threads` threads, each
// memset-ing one contiguous share; the threads live across iterations.
void parallel_memset(benchmark::State& state) {
  const unsigned threads = unsigned(state.range(0));
  auto* bytes = reinterpret_cast<unsigned char*>(uintptr_t(Device::get().buffer));
  const std::size_t share = (kBufferBytes + threads - 1) / threads;
  auto clear_share = [&](unsigned t) {
    const std::size_t begin = std::min(kBufferBytes, t * share), end = std::min(kBufferBytes, begin + share);
    std::memset(bytes + begin, int(t + 1), end - begin);
  };
  vorn::bench::run_host_team(state, threads, clear_share);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferBytes));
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
  benchmark::RegisterBenchmark("queued_copy_8_bytes", queued_copy_8_bytes);
  benchmark::RegisterBenchmark("queued_memset_8_bytes", queued_memset_8_bytes);
  benchmark::RegisterBenchmark("queued_event_record_without_timing", queued_event_record_without_timing);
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
