#include "host/plugin_call.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "challenges/vector_search/generate_instance.h"
#include "challenges/vector_search/solution.h"
#include "common/fatal.h"
#include "host/budgeted_image.h"
#include "host/kernel_work.h"
#include "host/plugin_library.h"
#include "host/sandbox.h"
#include "host/stopwatch.h"

namespace vorn::host {
namespace {

// The save-solution callable: each solution leaves at once as an event.
struct SolutionCollector {
  const EventSink* emit;

  static ErrorObject* save(void* state, const vector_search::Solution* solution) {
    // Nothing may be thrown back into the plug-in.
    try {
      if (solution == nullptr) return Error("save_solution was given no solution").release();
      (*static_cast<SolutionCollector*>(state)->emit)(solution_event(vector_search::solution_to_text(*solution)));
      return nullptr;
    } catch (...) {
      return Error("the host could not store the solution").release();
    }
  }
};

// The text's storage passes to the plug-in, which releases it with its size.
HyperparameterText hyperparameter_storage(const std::optional<std::string>& text) {
  if (!text) return {nullptr, 0, 0};
  const std::uint64_t capacity = text->empty() ? 1 : text->size();
  char* data = static_cast<char*>(::operator new(capacity));
  if (!text->empty()) std::memcpy(data, text->data(), text->size());
  return {data, text->size(), capacity};
}

std::string what_of(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const FatalFailure& failure) {
    return "fatal failure: " + failure.message();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

// Runs `step` and emits any failure as the host's own.
template <class Step>
bool host_step(const EventSink& emit, Step&& step) noexcept {
  try {
    auto done = step();
    if (done.ok()) return true;
    emit(host_failure_event(done.error().message()));
  } catch (const FatalFailure& failure) {
    // The failure reporter has already written the full report to standard error.
    emit(host_failure_event(failure.message()));
  } catch (const std::exception& other) {
    emit(host_failure_event(other.what()));
  } catch (...) {
    emit(host_failure_event("an unknown exception in the host's set-up"));
  }
  return false;
}

struct LoadedPlugin {
  PluginLibrary library;
  CounterSnapshot at_load;  // the counters before any of its code ran, the budget among them
};

// The plug-in's stage: loading it runs its code, so from here on everything
// that goes wrong, exceptions included, is the plug-in's outcome. The loader
// maps a copy whose budget is `budget` (budgeted_image.h), so its
// initialisers draw on the round's fuel.
std::optional<LoadedPlugin> load(const std::string& path, const EventSink& emit, const std::string& load_from,
                                 std::int64_t budget) {
  emit(loading_event());
  Stopwatch clock;
  if (load_from.empty()) {
    if (auto checked = check_plugin_file(path); !checked.ok()) {
      emit(load_failure_event(checked.error().message()));
      return std::nullopt;
    }
  }
  auto image = budgeted_image(path, load_from.empty() ? path : load_from, budget);
  if (!image.ok()) {
    emit(load_failure_event(image.error().message()));
    return std::nullopt;
  }
  auto plugin = PluginLibrary::open(path, image->load_path);
  image->fd.reset();  // mapped, or refused
  if (!plugin.ok()) {
    emit(load_failure_event(plugin.error().message()));
    return std::nullopt;
  }
  emit(phase_event("load_plugin", clock.seconds()));
  return LoadedPlugin{std::move(plugin).value(), image->initial};
}

void limit_address_space(std::optional<std::uint64_t> bytes) {
  if (!bytes) return;
  const rlimit limit{static_cast<rlim_t>(*bytes), static_cast<rlim_t>(*bytes)};
  ::setrlimit(RLIMIT_AS, &limit);
}

// In a round's child, the plug-in's file is opened before the file system is
// confined (the private /tmp could hide it) and before the child gives up
// its privileges (the file may be readable only by the host's user); the
// loader then reads it through the descriptor. Empty: load by its path.
Outcome<std::string> prepare_loading(const std::string& plugin, bool isolated, bool confine,
                                     const std::optional<RunAs>& run_as) {
  if (!isolated) return std::string();
  const int fd = ::open(plugin.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error("plug-in '" + plugin + "' cannot be opened: " + std::strerror(errno)));
  if (confine) VORN_TRY(confine_files());
  VORN_TRY(give_up_privileges(run_as));
  return "/proc/self/fd/" + std::to_string(fd);
}

void call_plugin(const CallOptions& options, GpuSession& session, vector_search::Challenge& challenge,
                 const EventSink& emit) {
  auto load_from = prepare_loading(options.plugin, options.isolated, options.confine_files, options.run_as);
  if (!load_from.ok()) {
    emit(host_failure_event(load_from.error().message()));  // still the host's set-up
    return;
  }
  limit_address_space(options.address_space_limit);
  const std::optional<LaunchCounts> launches_before = read_launch_counts(*session.module);
  std::optional<LoadedPlugin> loaded = load(options.plugin, emit, *load_from, options.fuel);
  if (!loaded) return;
  // Before: as the image held them, so the call's figures include the loading's.
  emit(counters_before_event(loaded->at_load));
  const PluginLibrary* plugin = &loaded->library;

  SolutionCollector collector{&emit};
  const SaveSolution save_solution{&collector, &SolutionCollector::save};
  Stopwatch call_clock;
  ErrorObject* returned =
      plugin->entry_point()(&challenge, &save_solution, hyperparameter_storage(options.hyperparameters),
                            Shared<gpu::CudaModule>(session.module).into_raw(),
                            Shared<gpu::CudaStream>(session.stream).into_raw(), &session.prop);
  const double call_seconds = call_clock.seconds();
  // The round's exact peak, the instance's generation included: a budget of
  // at least this much lets the same round run.
  const std::uint64_t peak = session.context->get_device_memory_peak();
  const CounterSnapshot after = plugin->read_counters();
  emit(phase_event("call", call_seconds));

  std::optional<std::string> error;
  if (returned != nullptr) {
    // A length that runs past the block the allocator gave is no error
    // object: reading or releasing it by that length would be the host's fault.
    const std::size_t block = ::malloc_usable_size(returned);
    if (block < sizeof(ErrorObject) || returned->length > block - sizeof(ErrorObject) - 1) {
      emit(malformed_error_event("the error object's length (" + std::to_string(returned->length) +
                                 " bytes) runs past its block of " + std::to_string(block) + " bytes"));
      return;
    }
    error = std::string(Error::adopt(returned).message());
  }
  auto device = read_device_metering(*session.module);
  const RoundKernelWork work = kernel_work_since(*session.module, launches_before);
  emit(returned_event(error, after, peak, device.ok() ? std::optional(device->fuel_total) : std::nullopt,
                      device.ok() ? std::optional(device->signature) : std::nullopt, work.kernels,
                      work.outside_launches));
}

}  // namespace

void perform_call(const CallOptions& options, const EventSink& emit) noexcept {
  std::optional<GpuSession> session;
  std::optional<vector_search::Challenge> challenge;
  const bool set_up = host_step(emit, [&]() -> Outcome<void> {
    Stopwatch context_clock;
    VORN_TRY_ASSIGN(GpuSession opened, open_context(options.gpu));
    session = std::move(opened);
    emit(phase_event("context", context_clock.seconds()));

    Stopwatch module_clock;
    // Opened before the file system is confined (call_plugin), so a sandboxed round reaches it too.
    if (options.module.empty()) VORN_TRY(load_host_module(*session, options.gpu));
    else VORN_TRY(load_round_module(*session, options.module));
    emit(phase_event("module", module_clock.seconds()));

    Stopwatch generate_clock;
    auto generated = vector_search::generate_instance(options.seed, options.track, session->module, session->stream);
    if (!generated.ok())
      return fail(Error("cannot generate the instance: " + std::string(generated.error().message())));
    challenge = std::move(generated).value();
    emit(phase_event("generate", generate_clock.seconds()));
    return start_device_metering(*session, options.gpu);
  });
  if (!set_up) return;
  try {
    call_plugin(options, *session, *challenge, emit);
  } catch (...) {
    try {
      emit(thrown_event(what_of(std::current_exception())));
    } catch (...) {
      // Nothing more can be said; the parent sees a call that never returned.
    }
  }
}

void perform_help(const std::string& path, bool isolated, const std::optional<RunAs>& run_as,
                  const EventSink& emit) noexcept {
  try {
    auto load_from = prepare_loading(path, isolated, false, run_as);
    if (!load_from.ok()) {
      emit(host_failure_event(load_from.error().message()));
      return;
    }
    if (std::optional<LoadedPlugin> loaded = load(path, emit, *load_from, kDefaultFuel)) loaded->library.help()();
    std::fflush(stdout);
  } catch (...) {
    // The plug-in's help threw: the parent reads what it wrote before.
  }
}

}  // namespace vorn::host
