#pragma once
// LaunchArgs: collects one launch's parameters and the buffer events that must
// order it against other streams, then launches once. It borrows everything it
// points to: each buffer and value pushed must outlive the launch.
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "gpu/driver/result/driver_error.h"
#include "gpu/driver/safe/core/cuda_event.h"
#include "gpu/driver/safe/core/cuda_function.h"
#include "gpu/driver/safe/core/cuda_slice.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/launch/inline_list.h"
#include "gpu/driver/safe/launch/launch_config.h"

namespace vorn::gpu {

template <class T>
struct is_cuda_slice : std::false_type {};
template <class T>
struct is_cuda_slice<CudaSlice<T>> : std::true_type {};

// A value passed to a kernel by address: integers, floats and other plain data.
template <class T>
concept KernelValue = std::is_trivially_copyable_v<T> && !is_cuda_slice<std::remove_cv_t<T>>::value;

using TimingEvents = std::optional<std::pair<CudaEvent, CudaEvent>>;

class LaunchArgs {
 public:
  LaunchArgs(CudaStream& stream, const CudaFunction& func) : stream_(stream), func_(func) {}

  // A read-only buffer: in multi-stream mode, wait for its last write and
  // record its read event after the launch.
  template <class T>
  LaunchArgs& arg(const CudaSlice<T>& buffer) {
    if (stream_.context()->is_in_multi_stream_mode()) {
      if (buffer.write_event()) waits_.push_back(&*buffer.write_event());
      if (buffer.read_event()) records_.push_back(&*buffer.read_event());
    }
    args_.push_back(const_cast<CUdeviceptr*>(&buffer.device_ptr()));
    return *this;
  }
  // A writable buffer: in multi-stream mode, wait for its last read and write
  // and record its write event after the launch.
  template <class T>
  LaunchArgs& arg_mut(CudaSlice<T>& buffer) {
    if (stream_.context()->is_in_multi_stream_mode()) {
      if (buffer.read_event()) waits_.push_back(&*buffer.read_event());
      if (buffer.write_event()) {
        waits_.push_back(&*buffer.write_event());
        records_.push_back(&*buffer.write_event());
      }
    }
    // The driver only reads kernel parameters.
    args_.push_back(const_cast<CUdeviceptr*>(&buffer.device_ptr()));
    return *this;
  }
  // A plain value, passed by its address (no copy is kept).
  template <KernelValue T>
  LaunchArgs& arg(const T& value) {
    args_.push_back(const_cast<T*>(&value));
    return *this;
  }
  // A temporary would be gone before the launch reads it.
  template <KernelValue T>
  LaunchArgs& arg(const T&& value) = delete;

  // Records start and end events with these flags around the launch.
  LaunchArgs& record_kernel_launch(unsigned int flags) {
    timing_flags_ = flags;
    return *this;
  }

  // Waits, launches, records; on a metered stream the finalize step follows.
  DriverResult<TimingEvents> launch(const LaunchConfig& config);
  // The launch without the finalize step (used by the finalize step itself).
  DriverResult<TimingEvents> launch_unmetered(const LaunchConfig& config);

  // What the launch will do: events waited for before it, events recorded
  // after it, the kernel parameters' addresses and the timing flags.
  std::span<const CudaEvent* const> waits() const { return waits_.view(); }
  std::span<const CudaEvent* const> records() const { return records_.view(); }
  std::span<void* const> args() const { return args_.view(); }
  const std::optional<unsigned int>& timing_flags() const { return timing_flags_; }

 private:
  // Room for the usual launch (a few buffers) without a heap allocation.
  InlineList<const CudaEvent*, 8> waits_;
  InlineList<const CudaEvent*, 8> records_;
  InlineList<void*, 8> args_;
  CudaStream& stream_;
  const CudaFunction& func_;
  std::optional<unsigned int> timing_flags_;
};

}  // namespace vorn::gpu
