#include "gpu/driver/safe/launch/finalize_step.h"

#include <array>
#include <cstdint>

#include "gpu/counters/rtsig_fuel.h"
#include "gpu/driver/result/module.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/core/device_buffer.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu {

namespace {

// The three words side by side: fuel, scratch, verdict.
using Words = std::array<std::uint64_t, 3>;
constexpr std::uint64_t kWordsBytes = sizeof(Words);

// The stream's words for the length of one step, counted as device memory
// while held; given back to the stream however the step ends.
class LentWords {
 public:
  LentWords(CudaStream& stream, CUdeviceptr words) : stream_(stream), words_(words) {
    device_buffer::count_lent(*stream_.context(), kWordsBytes);
  }
  ~LentWords() {
    device_buffer::uncount_lent(*stream_.context(), kWordsBytes);
    stream_.return_finalize_words(words_);
  }
  LentWords(const LentWords&) = delete;
  LentWords& operator=(const LentWords&) = delete;

  CUdeviceptr word(std::size_t index) const { return words_ + index * sizeof(std::uint64_t); }

 private:
  CudaStream& stream_;
  CUdeviceptr words_;
};

}  // namespace

DriverResult<CUfunction> CudaModule::finalize_kernel() {
  if (CUfunction kept = finalize_kernel_.load(std::memory_order_acquire); kept != nullptr) return kept;
  VORN_TRY_ASSIGN(CUfunction found, result::module::get_function(handle_, kFinalizeKernelName));
  finalize_kernel_.store(found, std::memory_order_release);
  return found;
}

DriverResult<void> run_finalize_step(CudaStream& stream, const CudaFunction& launched) {
  auto kernel = launched.module()->finalize_kernel();
  if (!kernel.ok()) return {};  // no device-side metering in this module
  const Words sent{static_cast<std::uint64_t>(RTSigFuel::take_fuel_used()), 0, 0};
  VORN_TRY_ASSIGN(CUdeviceptr taken, stream.take_finalize_words(kWordsBytes));
  const LentWords words(stream, taken);
  // One copy sets all three words: the fuel, and the two zeros the kernel
  // expects. Everything below runs in the stream's order.
  VORN_TRY(stream.context()->bind_to_thread());
  VORN_TRY(check(sys::cuMemcpyHtoDAsync_v2(words.word(0), sent.data(), kWordsBytes, stream.handle())));
  std::array<CUdeviceptr, 3> addresses{words.word(0), words.word(1), words.word(2)};
  std::array<void*, 3> parameters{&addresses[0], &addresses[1], &addresses[2]};
  VORN_TRY(
      check(sys::cuLaunchKernel(kernel.value(), 1, 1, 1, 1, 1, 1, 0, stream.handle(), parameters.data(), nullptr)));
  // Into pageable memory: returns once the copy, after both kernels, is done.
  std::uint64_t verdict = 0;
  VORN_TRY(check(sys::cuMemcpyDtoHAsync_v2(&verdict, words.word(2), sizeof verdict, stream.handle())));
  if (verdict != 0) return fail(DriverError(VORN_ERROR_OUT_OF_FUEL));
  return {};
}

}  // namespace vorn::gpu
