#include "gpu/driver/safe/launch/finalize_step.h"

#include <array>
#include <cstdint>

#include "gpu/counters/rtsig_fuel.h"
#include "gpu/driver/result/memory.h"
#include "gpu/driver/result/module.h"
#include "gpu/driver/result/stream.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/core/device_buffer.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu {

namespace {

// The three words side by side: fuel, scratch, verdict.
constexpr std::size_t kWordCount = 3;
constexpr std::uint64_t kWordsBytes = kWordCount * sizeof(std::uint64_t);

// The stream's words for the length of one step, counted as device memory
// while held; given back to the stream however the step ends, once no kernel
// queued by the step can still use them.
class LentWords {
 public:
  LentWords(CudaStream& stream, std::uint64_t* words) : stream_(stream), words_(words) {
    device_buffer::count_lent(*stream_.context(), kWordsBytes);
  }
  ~LentWords() {
    device_buffer::uncount_lent(*stream_.context(), kWordsBytes);
    // A step whose synchronization failed may have left its kernel queued: the
    // next step must not write the words before it has run. When the stream
    // cannot be drained either, the words are freed (the driver's release of
    // page-locked memory waits for the device) rather than kept.
    if (queued_ && !result::stream::synchronize(stream_.handle()).ok()) {
      stream_.context()->record_err(result::free_host(words_));
      return;
    }
    stream_.return_finalize_words(words_);
  }
  LentWords(const LentWords&) = delete;
  LentWords& operator=(const LentWords&) = delete;

  std::uint64_t* host() const { return words_; }
  // Whether a kernel that uses the words may still be queued.
  void set_queued(bool queued) { queued_ = queued; }
  // With unified addressing, which every device the layer runs on has, a
  // page-locked allocation has the same address on the device.
  CUdeviceptr device(std::size_t index) const { return reinterpret_cast<CUdeviceptr>(words_ + index); }

 private:
  CudaStream& stream_;
  std::uint64_t* words_;
  bool queued_ = false;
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
  const std::uint64_t fuel = static_cast<std::uint64_t>(RTSigFuel::take_fuel_used());
  VORN_TRY_ASSIGN(std::uint64_t * taken, stream.take_finalize_words(kWordsBytes));
  LentWords words(stream, taken);
  // The previous step's kernel, if any, ended before that step returned, so
  // nothing on the device uses the words now.
  std::uint64_t* host = words.host();
  host[0] = fuel;
  host[1] = 0;
  host[2] = 0;
  VORN_TRY(stream.context()->bind_to_thread());
  std::array<CUdeviceptr, kWordCount> addresses{words.device(0), words.device(1), words.device(2)};
  std::array<void*, kWordCount> parameters{&addresses[0], &addresses[1], &addresses[2]};
  VORN_TRY(
      check(sys::cuLaunchKernel(kernel.value(), 1, 1, 1, 1, 1, 1, 0, stream.handle(), parameters.data(), nullptr)));
  words.set_queued(true);
  // Both kernels have finished when the stream is idle; the verdict is then in place.
  VORN_TRY(result::stream::synchronize(stream.handle()));
  words.set_queued(false);
  if (host[2] != 0) return fail(DriverError(VORN_ERROR_OUT_OF_FUEL));
  return {};
}

}  // namespace vorn::gpu
