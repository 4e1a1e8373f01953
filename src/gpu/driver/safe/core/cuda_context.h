#pragma once
// CudaContext: one device's primary context with the layer's bookkeeping.
// Always held through Shared<CudaContext>. Fields are in the shared memory
// order: host and plug-in both compile this layout, which stays standard
// because every field is private.
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "common/shared_handle.h"
#include "cuda_abi/driver_types.h"
#include "gpu/driver/result/driver_error.h"

namespace vorn::gpu {

class CudaEvent;
class CudaModule;
class CudaStream;
class Ptx;

namespace device_buffer {
struct Allocation;
DriverResult<Allocation> allocate(CudaStream& stream, std::uint64_t bytes);
void release(Shared<CudaStream>& stream, CUdeviceptr device_ptr, std::uint64_t bytes,
             std::optional<CudaEvent>& read_event, std::optional<CudaEvent>& write_event);
}  // namespace device_buffer

// A byte count behind a reader-writer lock, with the poisoned mark set when a
// writer fails during its update.
struct GuardedCount {
  mutable std::shared_mutex lock;
  std::uint64_t value = 0;
  bool poisoned = false;
};

class CudaContext {
 public:
  // Use create(); public only so that the shared handle can build the record.
  CudaContext(CUcontext handle, std::uint64_t ordinal, CUdevice device, bool memory_pools);
  // Teardown: binds, then releases the primary context; failures go to the slot.
  ~CudaContext();
  CudaContext(const CudaContext&) = delete;
  CudaContext& operator=(const CudaContext&) = delete;

  // Retains the primary context of device `ordinal` and binds it to the thread.
  static DriverResult<Shared<CudaContext>> create(std::uint64_t ordinal);
  static DriverResult<int> device_count();

  DriverResult<std::string> name();
  DriverResult<CUuuid> uuid();
  DriverResult<int> attribute(CUdevice_attribute attribute);

  // Reports a pending error, then makes this context current when it is not.
  DriverResult<void> bind_to_thread();
  DriverResult<void> synchronize();
  DriverResult<void> set_blocking_synchronize();
  DriverResult<void> set_flags(unsigned int flags);

  // The pending-error slot: check_err reports a stored code once.
  DriverResult<void> check_err();
  void record_err(CUresult code);
  void record_err(const DriverResult<void>& outcome);

  CUcontext handle() const { return handle_; }
  std::uint64_t ordinal() const { return ordinal_; }
  CUdevice device() const { return device_; }
  bool memory_pools() const { return memory_pools_; }
  std::uint64_t stream_count() const { return stream_count_.load(); }
  std::uint64_t memory_limit() const { return memory_limit_.load(); }

  bool is_in_multi_stream_mode() const { return stream_count_.load(std::memory_order_relaxed) != 0; }
  bool is_event_tracking() const { return event_tracking_.load(); }
  void enable_event_tracking() { event_tracking_.store(true); }
  void disable_event_tracking() { event_tracking_.store(false); }
  bool is_memory_tracking() const { return memory_tracking_.load(); }
  // The first call decides the limit; later calls change nothing. 0: no budget.
  void enable_memory_tracking(std::uint64_t limit);
  std::uint64_t get_host_memory_usage() const;
  std::uint64_t get_device_memory_usage() const;
  // The largest device usage since tracking began: exactly what the budget
  // was checked against.
  std::uint64_t get_device_memory_peak() const;

  // Timing is disabled when no flags are given.
  DriverResult<CudaEvent> new_event(std::optional<unsigned int> flags = std::nullopt);
  // The legacy default stream, unmetered or metered; no driver call.
  Shared<CudaStream> default_stream();
  Shared<CudaStream> fuel_check_stream();
  DriverResult<Shared<CudaStream>> new_stream();
  DriverResult<Shared<CudaModule>> load_module(const Ptx& ptx);

  // Same record, or same device, handle and ordinal.
  bool same_context(const CudaContext& other) const {
    return this == &other || (device_ == other.device_ && handle_ == other.handle_ && ordinal_ == other.ordinal_);
  }

 private:
  // Streams count themselves in and out of multi-stream mode.
  friend class CudaStream;
  // Device buffers are the only writers of the device-memory accounting.
  friend DriverResult<device_buffer::Allocation> device_buffer::allocate(CudaStream& stream, std::uint64_t bytes);
  friend void device_buffer::release(Shared<CudaStream>& stream, CUdeviceptr device_ptr, std::uint64_t bytes,
                                     std::optional<CudaEvent>& read_event, std::optional<CudaEvent>& write_event);

  // Ends the process, silently, when `bytes` more would pass the budget.
  void enforce_device_budget(std::uint64_t bytes) const;
  void count_device_allocation(std::uint64_t bytes);
  void count_device_release(std::uint64_t bytes);

  CUcontext handle_ = nullptr;
  std::uint64_t ordinal_ = 0;
  std::atomic<std::uint64_t> stream_count_{0};
  std::atomic<std::uint64_t> memory_limit_{0};
  GuardedCount device_usage_;
  std::uint64_t device_peak_ = 0;  // guarded by device_usage_.lock
  GuardedCount host_usage_;
  CUdevice device_ = 0;
  std::atomic<std::uint32_t> error_slot_{0};
  std::atomic<bool> event_tracking_{true};
  std::atomic<bool> memory_tracking_{false};
  bool memory_pools_ = false;
};
// Host and plug-in share this layout.
static_assert(std::is_standard_layout_v<CudaContext>);

// While one lives, the calling thread's current context is known to be
// `context` (bound just before by the one who makes it): its bind_to_thread
// calls skip the driver's query. A launch and its finalize step bind once
// instead of at every call. Nests; only its own thread sees it.
class ThreadBinding {
 public:
  explicit ThreadBinding(const CudaContext& context);
  ~ThreadBinding();
  ThreadBinding(const ThreadBinding&) = delete;
  ThreadBinding& operator=(const ThreadBinding&) = delete;

  // The context known current on this thread, or null.
  static const CudaContext* known();

 private:
  const CudaContext* outer_;
};

}  // namespace vorn::gpu
