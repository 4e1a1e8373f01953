// vorn-host: the benchmarking host. Loads solver plug-ins, runs them on
// generated instances of the vector-search challenge and reports what they
// did. Usage errors and failures of the host itself end with one line on
// standard error and exit status 2.
#include <CLI/CLI.hpp>
#include <sys/prctl.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "common/fatal.h"
#include "host/arguments.h"
#include "host/bench.h"
#include "host/install_layout.h"
#include "host/instance_commands.h"
#include "host/plugin_library.h"
#include "host/run_pipeline.h"
#include "host/run_report.h"
#include "host/sha256.h"

namespace {

using namespace vorn;
using namespace vorn::host;

constexpr int kUsageOrHostError = 2;

// A failure of the host or of its arguments: one line, status 2.
struct HostExit {
  std::string message;
  int status = kUsageOrHostError;
};

template <class T>
T or_exit(Outcome<T> outcome) {
  if (!outcome.ok()) throw HostExit{std::string(outcome.error().message())};
  return std::move(outcome).value();
}
void or_exit(Outcome<void> outcome) {
  if (!outcome.ok()) throw HostExit{std::string(outcome.error().message())};
}

// Texts as given on the command line, read once parsing has succeeded.
struct InstanceArgs {
  std::string device = "soft";
  std::uint64_t ordinal = 0;
  std::string seed = "0";
  std::uint64_t queries = 1000;
  std::string track;
  CLI::Option* queries_option = nullptr;
  CLI::Option* track_option = nullptr;

  void add_to(CLI::App& command) {
    command.add_option("--device", device, "soft (the software GPU shipped with the host) or cuda")
        ->capture_default_str();
    command.add_option("--ordinal", ordinal, "device ordinal")->capture_default_str();
    command.add_option("--seed", seed, "64 hexadecimal digits, or any text (hashed with SHA-256)")
        ->capture_default_str();
    queries_option = command.add_option("--queries", queries, "number of queries of the track")->capture_default_str();
    track_option = command.add_option("--track", track, "track text, e.g. num_queries=1000");
    queries_option->excludes(track_option);
  }

  InstanceOptions read() const {
    InstanceOptions options;
    options.gpu.device = or_exit(parse_device_kind(device));
    options.gpu.ordinal = ordinal;
    options.seed = or_exit(parse_seed_text(seed));
    options.track = track_option->count() ? or_exit(parse_track_argument(track)) : or_exit(track_of_queries(queries));
    return options;
  }
};

struct CallArgs {
  std::string plugin;
  std::string hyperparameters;
  CLI::Option* hyperparameters_option = nullptr;
  std::int64_t fuel = kDefaultFuel;
  std::uint64_t memory_budget = 0;
  std::uint64_t device_fuel = 0;
  CLI::Option* device_fuel_option = nullptr;
  bool in_process = false;
  bool json = false;
  double timeout = kDefaultTimeoutSeconds;
  std::uint64_t max_output = IsolationLimits{}.max_output;
  std::uint64_t max_solutions = IsolationLimits{}.max_solutions;
  std::uint64_t host_memory_limit = 0;
  CLI::Option* host_memory_limit_option = nullptr;
  bool sandbox = false;

  void add_to(CLI::App& command) {
    command.add_option("PLUGIN", plugin, "path of the solver plug-in (a shared library)")->required();
    hyperparameters_option =
        command.add_option("--hyperparameters", hyperparameters, "JSON object text, or @FILE to read it from FILE");
    command.add_option("--fuel", fuel, "fuel budget (__fuel_remaining) the host sets before the call")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    command.add_option("--memory-budget", memory_budget, "device memory budget in bytes (0: none)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    command.add_option("--timeout", timeout, "seconds a round may take, stopped children included (0: none)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    command.add_option("--max-output", max_output, "bytes of the plug-in's standard output and error kept per round")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    command.add_option("--max-solutions", max_solutions, "solutions a round may save; more end it")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    host_memory_limit_option =
        command.add_option("--host-memory-limit", host_memory_limit, "bytes of address space of the round's process")
            ->check(CLI::PositiveNumber);
    command.add_flag("--sandbox", sandbox,
                     "run the round's process in new user, network, mount and PID namespaces: no network, "
                     "a read-only file system, a private /tmp");
    device_fuel_option = command.add_option("--device-fuel", device_fuel, "device-side fuel budget of GPU work");
    command.add_flag("--in-process", in_process, "call the plug-in in the host's own process (debugging)");
    command.add_flag("--json", json, "write the report as JSON");
  }

  RunOptions read(const InstanceOptions& instance) const {
    RunOptions options;
    options.call.gpu = instance.gpu;
    options.call.gpu.memory_budget = memory_budget;
    if (device_fuel_option->count()) options.call.gpu.device_fuel_budget = device_fuel;
    options.call.seed = instance.seed;
    options.call.track = instance.track;
    if (hyperparameters_option->count()) options.call.hyperparameters = or_exit(read_hyperparameter_argument(hyperparameters));
    options.call.plugin = plugin;
    options.call.fuel = fuel;
    if (host_memory_limit_option->count()) {
      if (in_process) throw HostExit{"--host-memory-limit limits the round's own process: not with --in-process"};
      options.call.address_space_limit = host_memory_limit;
    }
    if (sandbox && in_process) throw HostExit{"--sandbox isolates the round's own process: not with --in-process"};
    options.limits.timeout_seconds = timeout;
    options.limits.max_output = max_output;
    options.limits.max_solutions = max_solutions;
    options.limits.sandbox = sandbox;
    options.in_process = in_process;
    return options;
  }
};

RoundHeader header_of(const CallArgs& call, const InstanceArgs& args, const InstanceOptions& instance) {
  return {call.plugin, args.device, instance.gpu.ordinal, to_hex(instance.seed),
          vector_search::track_to_text(instance.track)};
}

// Text for JSON of the plug-in's making: bytes that are not UTF-8 become U+FFFD.
std::string json_text(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void put_software_gpu_in_reach(const InstanceOptions& instance, char** argv) {
  if (instance.gpu.device == DeviceKind::soft) or_exit(ensure_softgpu_on_loader_path(argv));
}

int round_command(const CallArgs& call, const InstanceArgs& args, bool evaluate, bool baseline, char** argv) {
  const InstanceOptions instance = args.read();
  RunOptions options = call.read(instance);
  options.evaluate = evaluate;
  options.baseline = baseline;
  put_software_gpu_in_reach(instance, argv);
  or_exit(check_plugin_file(call.plugin));
  const RunReport report = or_exit(run_round(options));
  if (report.interrupted_by)
    throw HostExit{"interrupted by signal " + std::to_string(*report.interrupted_by), 128 + *report.interrupted_by};
  const RoundHeader header = header_of(call, args, instance);
  std::ostringstream text;  // written at once: nothing half-written on a failure
  if (call.json) text << json_text(report_to_json(header, report)) << "\n";
  else write_report_text(text, header, report);
  std::cout << text.str() << std::flush;
  // What the plug-in wrote on standard error is passed on (its panic reports among it).
  std::cerr << report.plugin_error_output << std::flush;
  if (report.host_failure) throw HostExit{"host failure while scoring: " + *report.host_failure};
  return 0;
}

int main_of(int argc, char** argv) {
  CLI::App app{"vorn-host: runs solver plug-ins of the vector-search challenge and reports what they did"};
  app.require_subcommand(1);

  InstanceArgs run_instance;
  CallArgs run_call;
  bool run_baseline = false;
  CLI::App* run = app.add_subcommand("run", "one round: generate an instance, call the plug-in, score its solutions");
  run_call.add_to(*run);
  run_instance.add_to(*run);
  run->add_flag("--baseline", run_baseline, "also compute the exact baseline and its average distance");

  InstanceArgs call_instance;
  CallArgs call_call;
  CLI::App* call = app.add_subcommand("call", "call the plug-in's entry_point and print its result and counters");
  call_call.add_to(*call);
  call_instance.add_to(*call);

  InstanceArgs bench_instance;
  CallArgs bench_call;
  std::uint64_t nonces = 10;
  unsigned jobs = 1;
  std::string shard = "1/1";
  bool bench_baseline = false;
  CLI::App* bench = app.add_subcommand("bench", "many rounds of one track, one JSON line per nonce, then a summary");
  bench_call.add_to(*bench);
  bench_instance.add_to(*bench);
  bench->add_option("--nonces", nonces, "rounds in the whole batch")->capture_default_str()->check(CLI::PositiveNumber);
  bench->add_option("--jobs", jobs, "rounds run at the same time")->capture_default_str()->check(CLI::Range(1u, 1024u));
  bench->add_option("--shard", shard, "i/n: run the i-th of n equal parts of the batch")->capture_default_str();
  bench->add_flag("--baseline", bench_baseline, "also compute the exact baseline of every instance");

  std::string help_plugin;
  CLI::App* help = app.add_subcommand("help", "call the plug-in's help");
  help->add_option("PLUGIN", help_plugin, "path of the solver plug-in")->required();

  InstanceArgs generate_instance;
  bool generate_json = false;
  CLI::App* generate = app.add_subcommand("generate", "print an instance's sizes and the checksums of its buffers");
  generate_instance.add_to(*generate);
  generate->add_flag("--json", generate_json, "write the sizes and checksums as JSON");

  InstanceArgs evaluate_instance;
  std::string solution_argument;
  CLI::App* evaluate = app.add_subcommand("evaluate", "score a solution text against the instance of a seed and track");
  evaluate_instance.add_to(*evaluate);
  evaluate->add_option("SOLUTION", solution_argument, "the solution text, @FILE, or - for standard input")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "vorn-host: " << e.what() << " (see vorn-host --help)\n";
    return kUsageOrHostError;
  }

  if (*run) return round_command(run_call, run_instance, true, run_baseline, argv);
  if (*call) return round_command(call_call, call_instance, false, false, argv);
  if (*bench) {
    // Every round of a batch has its own processes; an in-process call that
    // ended its worker could not be told from a failure of the host.
    if (bench_call.in_process) throw HostExit{"--in-process is for run and call; bench isolates every round"};
    const InstanceOptions instance = bench_instance.read();
    BenchOptions options;
    options.round = bench_call.read(instance);
    options.round.baseline = bench_baseline;
    options.header = header_of(bench_call, bench_instance, instance);
    options.nonces = nonces;
    options.jobs = jobs;
    options.shard = or_exit(parse_shard(shard));
    put_software_gpu_in_reach(instance, argv);
    or_exit(check_plugin_file(bench_call.plugin));
    return run_bench(options, std::cout);
  }
  if (*help) {
    or_exit(check_plugin_file(help_plugin));
    std::cout << or_exit(run_help(help_plugin, IsolationLimits{kDefaultTimeoutSeconds})) << std::flush;
    return 0;
  }
  if (*generate) {
    const InstanceOptions instance = generate_instance.read();
    put_software_gpu_in_reach(instance, argv);
    std::ostringstream text;
    or_exit(generate_command(instance, generate_json, text));
    std::cout << text.str() << std::flush;
    return 0;
  }
  if (*evaluate) {
    const InstanceOptions instance = evaluate_instance.read();
    // Before standard input is read: re-executing would lose what was read.
    put_software_gpu_in_reach(instance, argv);
    const std::string solution = or_exit(read_text_argument(solution_argument, "solution", true));
    const Verdict verdict = or_exit(evaluate_solution(instance, solution));
    if (!verdict.average_distance) {
      std::cerr << "vorn-host: invalid solution: " << verdict.invalid_reason << "\n";
      return 1;
    }
    std::printf("average distance %.6f\n", static_cast<double>(*verdict.average_distance));
    return 0;
  }
  return kUsageOrHostError;
}

}  // namespace

int main(int argc, char** argv) {
  // The round's children run plug-ins as the same user: they may not open
  // the host's descriptors through /proc or trace it.
  ::prctl(PR_SET_DUMPABLE, 0);
  try {
    return main_of(argc, argv);
  } catch (const HostExit& failure) {
    std::cerr << "vorn-host: " << failure.message << "\n";
    return failure.status;
  } catch (const vorn::FatalFailure& failure) {
    // The failure reporter has written the full report already.
  } catch (const std::exception& other) {
    std::cerr << "vorn-host: " << other.what() << "\n";
  }
  return kUsageOrHostError;
}
