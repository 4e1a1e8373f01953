#include "gpu/driver/safe/core/cuda_context.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "common/exit_status.h"
#include "common/fatal.h"
#include "gpu/counters/rtsig_fuel.h"
#include "gpu/driver/result/ctx.h"
#include "gpu/driver/result/device.h"
#include "gpu/driver/result/event.h"
#include "gpu/driver/result/stream.h"
#include "gpu/driver/safe/core/cuda_event.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/core/utf8_text.h"

namespace vorn::gpu {

CudaContext::CudaContext(CUcontext handle, std::uint64_t ordinal, CUdevice device, bool memory_pools)
    : handle_(handle), ordinal_(ordinal), device_(device), memory_pools_(memory_pools) {}

CudaContext::~CudaContext() {
  record_err(bind_to_thread());
  if (CUcontext released = std::exchange(handle_, nullptr); released != nullptr) {
    record_err(result::primary_ctx::release(device_));
  }
}

DriverResult<Shared<CudaContext>> CudaContext::create(std::uint64_t ordinal) {
  VORN_TRY(result::init());
  // The driver takes a 32-bit ordinal; a larger one must not wrap onto another device.
  if (ordinal > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return fail(DriverError(CUDA_ERROR_INVALID_DEVICE));
  }
  VORN_TRY_ASSIGN(CUdevice device, result::device::get(static_cast<int>(ordinal)));
  VORN_TRY_ASSIGN(CUcontext handle, result::primary_ctx::retain(device));
  auto pools = result::device::get_attribute(device, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED);
  if (!pools.ok()) {
    // No record exists yet to release it, so give the retained context back here.
    (void)result::primary_ctx::release(device);
    return fail(std::move(pools).error());
  }
  auto context = Shared<CudaContext>::make(handle, ordinal, device, pools.value() > 0);
  // On failure the record's teardown releases the primary context.
  VORN_TRY(context->bind_to_thread());
  return context;
}

DriverResult<int> CudaContext::device_count() {
  VORN_TRY(result::init());
  return result::device::get_count();
}

DriverResult<std::string> CudaContext::name() {
  VORN_TRY(check_err());
  char buffer[128] = {};
  VORN_TRY(result::device::get_name(device_, buffer, sizeof buffer));
  const void* nul = std::memchr(buffer, '\0', sizeof buffer);
  if (nul == nullptr) fatal("No null byte was present");
  return utf8::decode_lossy(std::string_view(buffer, static_cast<const char*>(nul) - buffer));
}

DriverResult<CUuuid> CudaContext::uuid() {
  VORN_TRY(check_err());
  return result::device::get_uuid(device_);
}

DriverResult<int> CudaContext::attribute(CUdevice_attribute attribute) {
  VORN_TRY(check_err());
  return result::device::get_attribute(device_, attribute);
}

namespace {
thread_local const CudaContext* known_current = nullptr;
}  // namespace

ThreadBinding::ThreadBinding(const CudaContext& context) : outer_(std::exchange(known_current, &context)) {}
ThreadBinding::~ThreadBinding() { known_current = outer_; }
const CudaContext* ThreadBinding::known() { return known_current; }

DriverResult<void> CudaContext::bind_to_thread() {
  VORN_TRY(check_err());
  if (known_current == this) return {};
  VORN_TRY_ASSIGN(std::optional<CUcontext> current, result::ctx::get_current());
  if (!current || *current != handle_) VORN_TRY(result::ctx::set_current(handle_));
  return {};
}

DriverResult<void> CudaContext::synchronize() {
  VORN_TRY(bind_to_thread());
  return result::ctx::synchronize();
}

DriverResult<void> CudaContext::set_blocking_synchronize() { return set_flags(CU_CTX_SCHED_BLOCKING_SYNC); }

DriverResult<void> CudaContext::set_flags(unsigned int flags) {
  VORN_TRY(bind_to_thread());
  return result::ctx::set_flags(flags);
}

DriverResult<void> CudaContext::check_err() {
  // Every binding call passes here: a plain load keeps the common empty case
  // free of a locked exchange. A code stored after the load stays for the next.
  if (error_slot_.load(std::memory_order_relaxed) == CUDA_SUCCESS) return {};
  const CUresult pending = error_slot_.exchange(CUDA_SUCCESS);
  return check(pending);
}

void CudaContext::record_err(CUresult code) {
  if (code != CUDA_SUCCESS) error_slot_.store(code);
}

void CudaContext::record_err(const DriverResult<void>& outcome) {
  if (!outcome.ok()) record_err(outcome.error().code());
}

void CudaContext::enable_memory_tracking(std::uint64_t limit) {
  // Only the call that switches tracking on sets the limit.
  if (!memory_tracking_.exchange(true, std::memory_order_release))
    memory_limit_.store(limit, std::memory_order_release);
}

namespace {

std::uint64_t read_count(const GuardedCount& count) {
  std::shared_lock lock(count.lock);
  if (count.poisoned) fatal("a memory usage lock is poisoned");
  return count.value;
}

void require_unpoisoned(const GuardedCount& count) {
  if (count.poisoned) fatal("the device memory usage lock is poisoned");
}

}  // namespace

std::uint64_t CudaContext::get_host_memory_usage() const { return read_count(host_usage_); }
std::uint64_t CudaContext::get_device_memory_usage() const { return read_count(device_usage_); }

std::uint64_t CudaContext::get_device_memory_peak() const {
  std::shared_lock lock(device_usage_.lock);
  return device_peak_;
}

void CudaContext::enforce_device_budget(std::uint64_t bytes) const {
  if (!memory_tracking_.load()) return;
  const std::uint64_t limit = memory_limit_.load();
  if (limit == 0) return;
  bool over = false;
  {
    std::shared_lock lock(device_usage_.lock);
    require_unpoisoned(device_usage_);
    const std::uint64_t usage = device_usage_.value;
    // usage + bytes > limit, without wrapping.
    over = usage > limit || bytes > limit - usage;
  }
  if (over) _exit(kDeviceMemoryBudgetStatus);
}

void CudaContext::count_device_allocation(std::uint64_t bytes) {
  if (!memory_tracking_.load()) return;
  {
    std::unique_lock lock(device_usage_.lock);
    require_unpoisoned(device_usage_);
    device_usage_.value += bytes;
    device_peak_ = std::max(device_peak_, device_usage_.value);
  }
  RTSigFuel::add_device_memory_used(bytes);
}

void CudaContext::count_device_release(std::uint64_t bytes) {
  if (!memory_tracking_.load()) return;
  {
    std::shared_lock lock(device_usage_.lock);
    require_unpoisoned(device_usage_);
    if (device_usage_.value == 0) return;
  }
  std::uint64_t removed = 0;
  {
    std::unique_lock lock(device_usage_.lock);
    require_unpoisoned(device_usage_);
    // A buffer made before tracking began was never counted: never go below 0.
    removed = std::min(bytes, device_usage_.value);
    device_usage_.value -= removed;
  }
  RTSigFuel::remove_device_memory_used(removed);
}

DriverResult<CudaEvent> CudaContext::new_event(std::optional<unsigned int> flags) {
  VORN_TRY(bind_to_thread());
  VORN_TRY_ASSIGN(CUevent event, result::event::create(flags.value_or(CU_EVENT_DISABLE_TIMING)));
  return CudaEvent(Shared<CudaContext>::from_record(this), event);
}

Shared<CudaStream> CudaContext::default_stream() {
  return Shared<CudaStream>::make(Shared<CudaContext>::from_record(this), nullptr, false);
}

Shared<CudaStream> CudaContext::fuel_check_stream() {
  return Shared<CudaStream>::make(Shared<CudaContext>::from_record(this), nullptr, true);
}

DriverResult<Shared<CudaStream>> CudaContext::new_stream() {
  VORN_TRY(bind_to_thread());
  const std::uint64_t old = stream_count_.fetch_add(1, std::memory_order_relaxed);
  // The first extra stream must not overtake work already queued on the
  // legacy stream, which stops ordering against non-blocking streams.
  auto created = [&]() -> DriverResult<CUstream> {
    if (old == 0 && is_event_tracking()) VORN_TRY(synchronize());
    return result::stream::create(CU_STREAM_NON_BLOCKING);
  }();
  if (!created.ok()) {
    // No stream exists, so none may be counted.
    stream_count_.fetch_sub(1, std::memory_order_relaxed);
    return fail(std::move(created).error());
  }
  return Shared<CudaStream>::make(Shared<CudaContext>::from_record(this), created.value(), false);
}

}  // namespace vorn::gpu
