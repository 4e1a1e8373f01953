#pragma once
// CudaStream: an ordered queue of GPU work; metered when fuel_check is set.
// Always held through Shared<CudaStream>. Owns its driver stream only when
// handle() is not null (null is the context's legacy default stream).
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_event.h"

namespace vorn::gpu {

template <class T>
class CudaSlice;
class CudaFunction;
class LaunchArgs;

class CudaStream {
 public:
  CudaStream(Shared<CudaContext> context, CUstream handle, bool fuel_check)
      : context_(std::move(context)), handle_(handle), fuel_check_(fuel_check) {}
  // Teardown: binds; destroys the driver stream it owns (leaving the stream
  // count); failures go to the context.
  ~CudaStream();
  CudaStream(const CudaStream&) = delete;
  CudaStream& operator=(const CudaStream&) = delete;

  DriverResult<void> synchronize();
  // Makes later work on this stream wait for `event`; contexts must match.
  DriverResult<void> wait(const CudaEvent& event);
  DriverResult<CudaEvent> record_event(std::optional<unsigned int> flags = std::nullopt);
  // This stream waits for everything queued so far on `other`.
  DriverResult<void> join(CudaStream& other);
  // A new stream that starts after everything queued so far on this one.
  DriverResult<Shared<CudaStream>> fork();

  // Device buffers (defined in stream_buffers.h). The element count's byte size must fit in
  // 64 bits. With a memory budget, exceeding it ends the process (status 82).
  template <class T>
  DriverResult<CudaSlice<T>> alloc(std::uint64_t count);
  template <class T>
  DriverResult<CudaSlice<T>> alloc_zeros(std::uint64_t count);
  template <class T>
  DriverResult<CudaSlice<T>> memcpy_stod(std::span<const T> host);
  template <class T, class A>
  DriverResult<CudaSlice<T>> memcpy_stod(const std::vector<T, A>& host) {
    return memcpy_stod(std::span<const T>(host.data(), host.size()));
  }
  template <class T>
  DriverResult<std::vector<T>> memcpy_dtov(const CudaSlice<T>& source);
  // Into memory the caller has (at least source.len() values): no allocation.
  template <class T>
  DriverResult<void> memcpy_dtoh(const CudaSlice<T>& source, std::span<T> host);

  // A builder for one launch of `function` on this stream (launch_args.h).
  LaunchArgs launch_builder(const CudaFunction& function);

  const Shared<CudaContext>& context() const { return context_; }
  CUstream handle() const { return handle_; }
  bool fuel_check() const { return fuel_check_; }

 private:
  Shared<CudaContext> context_;
  CUstream handle_ = nullptr;
  bool fuel_check_ = false;
};
// Host and plug-in share this layout.
static_assert(std::is_standard_layout_v<CudaStream>);

}  // namespace vorn::gpu
