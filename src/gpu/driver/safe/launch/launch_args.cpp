#include "gpu/driver/safe/launch/launch_args.h"

#include <optional>
#include <utility>

#include "gpu/driver/result/function.h"
#include "gpu/driver/safe/launch/finalize_step.h"

namespace vorn::gpu {

DriverResult<TimingEvents> LaunchArgs::launch_unmetered(const LaunchConfig& config) {
  VORN_TRY(stream_.context()->bind_to_thread());
  for (const CudaEvent* event : waits_.view()) VORN_TRY(stream_.wait(*event));
  std::optional<CudaEvent> start;
  if (timing_flags_) {
    VORN_TRY_ASSIGN(CudaEvent recorded, stream_.record_event(timing_flags_));
    start.emplace(std::move(recorded));
  }
  VORN_TRY(result::function::launch_kernel(func_.handle(), config.grid_dim.x, config.grid_dim.y, config.grid_dim.z,
                                           config.block_dim.x, config.block_dim.y, config.block_dim.z,
                                           config.shared_mem_bytes, stream_.handle(), args_.data(), nullptr));
  std::optional<CudaEvent> end;
  if (timing_flags_) {
    VORN_TRY_ASSIGN(CudaEvent recorded, stream_.record_event(timing_flags_));
    end.emplace(std::move(recorded));
  }
  for (const CudaEvent* event : records_.view()) VORN_TRY(event->record(stream_));
  if (start && end) return TimingEvents(std::in_place, std::move(*start), std::move(*end));
  return TimingEvents();
}

DriverResult<TimingEvents> LaunchArgs::launch(const LaunchConfig& config) {
  if (!stream_.fuel_check()) return launch_unmetered(config);
  // One query of the thread's context for the launch and its finalize step;
  // a failed bind is the launch's outcome, as launch_unmetered's own would be.
  DriverResult<void> bound_now = stream_.context()->bind_to_thread();
  std::optional<ThreadBinding> bound;
  if (bound_now.ok()) bound.emplace(*stream_.context());
  DriverResult<TimingEvents> outcome =
      bound_now.ok() ? launch_unmetered(config) : DriverResult<TimingEvents>(fail(std::move(bound_now).error()));
  // Metered work is checked whatever the launch's own outcome; a finalize
  // failure replaces it (dropping any timing events).
  VORN_TRY(run_finalize_step(stream_, func_));
  return outcome;
}

}  // namespace vorn::gpu
