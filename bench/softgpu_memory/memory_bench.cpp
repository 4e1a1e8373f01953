// The software GPU's bulk memory operations against plain host threads doing
// the same, in one run, on 400 MB buffers:
//   <operation>/threads:N  the driver call (synchronous, or queued and then
//                          waited for) with SOFTGPU_THREADS N
//   host_memset/threads:N  N host threads, each memset-ing one contiguous share
//   host_memcpy/threads:N  the same with memcpy
// memory_report.py runs it in rounds and prints each operation's bandwidth
// over its host peer's at the same thread count (target at least 0.8).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "entry_points.h"
#include "softgpu/control.h"
#include "support/driver_session.h"
#include "support/host_team.h"

namespace {

using vorn::bench::check;

constexpr std::size_t kBytes = std::size_t(400) << 20;
constexpr std::size_t kPitch = 4096, kRowBytes = 4000;  // the 2-D copy: rows a little narrower than their pitch

struct Buffers {
  CUcontext context = nullptr;
  CUstream stream = nullptr;
  CUdeviceptr a = 0, b = 0;
  std::vector<unsigned char> host = std::vector<unsigned char>(kBytes, 1);  // pageable, every page touched

  Buffers() {
    check(cuInit(0), "cuInit");
    check(cuDevicePrimaryCtxRetain(&context, 0), "cuDevicePrimaryCtxRetain");
    check(cuCtxSetCurrent(context), "cuCtxSetCurrent");
    check(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING), "cuStreamCreate");
    check(cuMemAlloc_v2(&a, kBytes), "cuMemAlloc");
    check(cuMemAlloc_v2(&b, kBytes), "cuMemAlloc");
    check(cuMemsetD8_v2(a, 0, kBytes), "cuMemsetD8");  // touch every page once
    check(cuMemsetD8_v2(b, 0, kBytes), "cuMemsetD8");
  }
  static Buffers& get() {
    static Buffers buffers;
    check(cuCtxSetCurrent(buffers.context), "cuCtxSetCurrent");
    return buffers;
  }
};

void driver_operation(benchmark::State& state, const std::function<void(Buffers&)>& operation, std::size_t bytes) {
  Buffers& buffers = Buffers::get();
  softgpu::control::set_threads(unsigned(state.range(0)));
  operation(buffers);  // warm: the pool's threads exist
  for (auto _ : state) operation(buffers);
  softgpu::control::set_threads(std::max(1u, std::thread::hardware_concurrency()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void sync_stream(Buffers& buffers) { check(cuStreamSynchronize(buffers.stream), "cuStreamSynchronize"); }

// The host peer: `threads` threads, each doing its share of the buffer.
void host_team(benchmark::State& state, const std::function<void(unsigned, unsigned)>& share) {
  const unsigned threads = unsigned(state.range(0));
  vorn::bench::run_host_team(state, threads, [&](unsigned t) { share(t, threads); });
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

// Thread t's contiguous share of the buffer: [begin, end).
std::pair<std::size_t, std::size_t> share_of(unsigned t, unsigned threads) {
  const std::size_t share = (kBytes / threads + 63) / 64 * 64;
  const std::size_t begin = std::min(kBytes, t * share);
  return {begin, std::min(kBytes, begin + share)};
}

void host_memset(benchmark::State& state) {
  auto* bytes = reinterpret_cast<unsigned char*>(uintptr_t(Buffers::get().a));
  host_team(state, [bytes](unsigned t, unsigned threads) {
    const auto [begin, end] = share_of(t, threads);
    std::memset(bytes + begin, int(t + 1), end - begin);
  });
}

void host_memcpy(benchmark::State& state) {
  Buffers& buffers = Buffers::get();
  auto* dst = reinterpret_cast<unsigned char*>(uintptr_t(buffers.a));
  const auto* src = reinterpret_cast<const unsigned char*>(uintptr_t(buffers.b));
  host_team(state, [dst, src](unsigned t, unsigned threads) {
    const auto [begin, end] = share_of(t, threads);
    std::memcpy(dst + begin, src + begin, end - begin);
  });
}

CUDA_MEMCPY2D device_rows(const Buffers& buffers) {
  CUDA_MEMCPY2D copy{};
  copy.srcMemoryType = copy.dstMemoryType = kMemoryTypeDevice;
  copy.srcDevice = buffers.b;
  copy.dstDevice = buffers.a;
  copy.srcPitch = copy.dstPitch = kPitch;
  copy.WidthInBytes = kRowBytes;
  copy.Height = kBytes / kPitch;
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned> counts{1};
  if (cores >= 6) counts.push_back(6);
  if (cores > 1 && cores != 6) counts.push_back(cores);

  using Operation = std::function<void(Buffers&)>;
  struct Measured {
    const char* name;
    Operation operation;
    std::size_t bytes = kBytes;
  };
  const std::vector<Measured> operations = {
      {"memset_d8", [](Buffers& m) { check(cuMemsetD8_v2(m.a, 7, kBytes), "cuMemsetD8"); }},
      {"memset_d16", [](Buffers& m) { check(cuMemsetD16_v2(m.a, 0x1234, kBytes / 2), "cuMemsetD16"); }},
      {"memset_d32", [](Buffers& m) { check(cuMemsetD32_v2(m.a, 0x12345678u, kBytes / 4), "cuMemsetD32"); }},
      {"memset_d32_async",
       [](Buffers& m) {
         check(cuMemsetD32Async(m.a, 0x12345678u, kBytes / 4, m.stream), "cuMemsetD32Async");
         sync_stream(m);
       }},
      {"memcpy_dtod", [](Buffers& m) { check(cuMemcpyDtoD_v2(m.a, m.b, kBytes), "cuMemcpyDtoD"); }},
      {"memcpy_dtod_async",
       [](Buffers& m) {
         check(cuMemcpyDtoDAsync_v2(m.a, m.b, kBytes, m.stream), "cuMemcpyDtoDAsync");
         sync_stream(m);
       }},
      {"memcpy_htod", [](Buffers& m) { check(cuMemcpyHtoD_v2(m.a, m.host.data(), kBytes), "cuMemcpyHtoD"); }},
      {"memcpy_dtoh", [](Buffers& m) { check(cuMemcpyDtoH_v2(m.host.data(), m.a, kBytes), "cuMemcpyDtoH"); }},
      {"memcpy_2d_dtod",
       [](Buffers& m) {
         const CUDA_MEMCPY2D copy = device_rows(m);
         check(cuMemcpy2D_v2(&copy), "cuMemcpy2D");
       },
       kBytes / kPitch * kRowBytes},
  };
  std::vector<benchmark::internal::Benchmark*> all;
  for (const Measured& measured : operations)
    all.push_back(benchmark::RegisterBenchmark(measured.name, [measured](benchmark::State& state) {
      driver_operation(state, measured.operation, measured.bytes);
    }));
  all.push_back(benchmark::RegisterBenchmark("host_memset", host_memset));
  all.push_back(benchmark::RegisterBenchmark("host_memcpy", host_memcpy));
  for (auto* b : all) {
    b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
    for (unsigned c : counts) b->Arg(c);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
