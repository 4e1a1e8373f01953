// vorn-host: the benchmarking host. Loads solver plug-ins, runs them on
// generated instances of the vector-search challenge and reports what they
// did. Usage errors and failures of the host itself end with one line on
// standard error, "vorn-host COMMAND: ...", and exit status 2.
//
// Each subcommand is one function, run by its CLI11 callback once the whole
// command line has been read; options a user did not give stay empty
// (std::optional) and get their defaults where they are read.
#include <sys/prctl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "challenges/vector_search/instance_shape.h"
#include "common/fatal.h"
#include "host/arguments.h"
#include "host/bench.h"
#include "host/bench_comparison.h"
#include "host/bench_identity.h"
#include "host/bench_summary.h"
#include "host/build_description.h"
#include "host/install_layout.h"
#include "host/instance_commands.h"
#include "host/nearest_name.h"
#include "host/plugin_library.h"
#include "host/privileges.h"
#include "host/progress_bar.h"
#include "host/round_module.h"
#include "host/run_pipeline.h"
#include "host/run_report.h"
#include "host/sha256.h"
#include "host/standard_output.h"
#include "host/whole_file.h"

namespace {

using namespace vorn;
using namespace vorn::host;

constexpr int kUsageOrHostError = 2;
constexpr std::uint64_t kInt64Max = 9'223'372'036'854'775'807ull;
constexpr std::uint64_t kUint64Max = ~0ull;

// A failure of the host or of its arguments: one line, status 2. A usage
// error also points at the command's help.
struct HostExit {
  std::string message;
  bool usage = false;
  int status = kUsageOrHostError;
};

// The subcommand being run, for the prefix of its errors.
std::string current_command;

template <class T>
T or_exit(Outcome<T> outcome) {
  if (!outcome.ok()) throw HostExit{std::string(outcome.error().message())};
  return std::move(outcome).value();
}
void or_exit(Outcome<void> outcome) {
  if (!outcome.ok()) throw HostExit{std::string(outcome.error().message())};
}

std::string command_prefix(const std::string& command) {
  return command.empty() ? "vorn-host" : "vorn-host " + command;
}

// Digits only, within [minimum, maximum]: what CLI11 would otherwise
// convert loosely (signs, hexadecimal, saturation) is refused by name.
CLI::Validator integer_from(std::uint64_t minimum, std::uint64_t maximum) {
  return CLI::Validator(
      [minimum, maximum](std::string& text) {
        auto value = parse_integer(text, minimum, maximum);
        return value.ok() ? std::string() : std::string(value.error().message());
      },
      "");
}

template <class T>
CLI::Option* add_integer(CLI::App& command, const std::string& name, std::optional<T>& target, std::uint64_t minimum,
                         std::uint64_t maximum, const std::string& description) {
  return command.add_option(name, target, description)
      ->check(integer_from(minimum, maximum))
      ->type_name("INTEGER " + std::to_string(minimum) + ".." + std::to_string(maximum));
}

// A number of seconds: decimal digits with an optional fraction, no sign or exponent.
CLI::Validator seconds_from(double minimum, double maximum) {
  char range[96];
  // The bounds in the digits the option takes (1000000000, not 1e+09).
  std::snprintf(range, sizeof range, "%.15g to %.15g", minimum, maximum);
  return CLI::Validator(
      [minimum, maximum, text_range = std::string(range)](std::string& text) {
        const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                           text.find('.') == text.rfind('.') && text != ".";
        const double value = plain ? std::strtod(text.c_str(), nullptr) : -1;
        if (plain && value >= minimum && value <= maximum) return std::string();
        return "'" + text.substr(0, 80) + "' is not a number of seconds from " + text_range;
      },
      "");
}

CLI::Validator seed_text() {
  return CLI::Validator(
      [](std::string& text) {
        auto seed = parse_seed_text(text);
        return seed.ok() ? std::string() : std::string(seed.error().message());
      },
      "");
}

// Anything CLI11 left over: an unknown option (with the nearest known one),
// or an argument the command does not take.
void refuse_extras(const CLI::App& command, const std::vector<std::string>& extras) {
  if (extras.empty()) return;
  const std::string& first = extras.front();
  if (!first.starts_with("-")) throw HostExit{"unexpected argument '" + first + "'", true};
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options())
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  const std::string typed = first.substr(0, first.find('='));
  const auto nearest = nearest_name(typed, names);
  throw HostExit{"unknown option '" + typed + "'" + (nearest ? "; did you mean '" + *nearest + "'?" : ""), true};
}

// An option that takes a value given none: last on the line, empty after
// '=', or followed by another of the command's options (which CLI11 would
// take as the value, e.g. `generate --out --json` writing to "./--json").
void refuse_missing_values(const CLI::App& app, int argc, char** argv) {
  const CLI::App* command = nullptr;
  for (const CLI::App* subcommand : app.get_subcommands({}))
    if (argc >= 2 && subcommand->get_name() == argv[1]) command = subcommand;
  if (command == nullptr) return;
  // The option an argument names, with or without "=VALUE".
  const auto option_named = [command](std::string_view arg) -> const CLI::Option* {
    if (!arg.starts_with("-")) return nullptr;
    return command->get_option_no_throw(std::string(arg.substr(0, arg.find('='))));
  };
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return;
    const CLI::Option* option = option_named(arg);
    if (option == nullptr || option->get_items_expected_min() == 0) continue;
    const std::size_t equals = arg.find('=');
    const std::string name(arg.substr(0, equals));
    std::string missing;
    if (equals != std::string_view::npos) {
      if (equals + 1 == arg.size()) missing = name + ": the value is missing";
    } else if (i + 1 == argc) {
      missing = name + ": the value is missing";
    } else if (option_named(argv[i + 1]) != nullptr) {
      missing = name + ": the value is missing before '" + std::string(argv[i + 1]) + "'";
    } else {
      ++i;  // its value
    }
    if (!missing.empty()) {
      current_command = command->get_name();
      throw HostExit{missing, true};
    }
  }
}

// The instance: device, seed and track.
struct InstanceArgs {
  std::optional<std::string> device;
  std::optional<std::uint64_t> ordinal;
  std::optional<std::string> seed;
  std::optional<std::uint64_t> queries;
  std::optional<std::string> track;

  void add_to(CLI::App& command) {
    command.add_option("--device", device, "soft (the software GPU shipped with the host, default) or cuda")
        ->type_name("soft|cuda");
    add_integer(command, "--ordinal", ordinal, 0, 2'147'483'647, "device ordinal (default 0)");
    command
        .add_option("--seed", seed,
                    "exactly 64 hexadecimal digits are the seed itself; any other text is hashed with SHA-256, "
                    "so 0, 42 and campaign-1 are seeds (default 0: the SHA-256 of \"0\")")
        ->check(seed_text())
        ->type_name("TEXT");
    CLI::Option* queries_option = add_integer(command, "--queries", queries, 1, vector_search::kMaxNumQueries,
                                              "queries of the track (default 1000)");
    CLI::Option* track_option =
        command.add_option("--track", track, "track text, e.g. num_queries=1000")->type_name("num_queries=N");
    queries_option->excludes(track_option);
  }

  InstanceOptions read() const {
    InstanceOptions options;
    options.gpu.device = or_exit(parse_device_kind(device.value_or("soft")));
    options.gpu.ordinal = ordinal.value_or(0);
    options.seed = or_exit(parse_seed_text(seed.value_or("0")));
    options.track = track ? or_exit(parse_track_argument(*track)) : or_exit(track_of_queries(queries.value_or(1000)));
    return options;
  }
};

// The call: hyperparameters, budgets and the limits of the round's process.
struct CallArgs {
  std::optional<std::string> hyperparameters;
  std::optional<std::int64_t> fuel;
  std::optional<std::uint64_t> memory_budget;
  std::optional<std::uint64_t> device_fuel;
  std::optional<double> timeout;
  std::optional<std::uint64_t> max_output;
  std::optional<std::uint64_t> max_solutions;
  std::optional<std::uint64_t> host_memory_limit;
  bool sandbox = false;
  std::optional<std::string> module;
  std::optional<std::string> run_as;
  std::optional<std::uint64_t> max_processes;

  void add_to(CLI::App& command) {
    command.add_option("--hyperparameters", hyperparameters, "JSON object text, or @FILE to read it from FILE")
        ->type_name("TEXT|@FILE");
    add_integer(
        command, "--fuel", fuel, 0, kInt64Max,
        "fuel budget (__fuel_remaining) the host sets before the call (default " + std::to_string(kDefaultFuel) + ")");
    add_integer(command, "--memory-budget", memory_budget, 0, kUint64Max,
                "device memory of the round in bytes, instance included (default 0: none)");
    add_integer(command, "--device-fuel", device_fuel, 0, kUint64Max, "device-side fuel budget of GPU work");
    command
        .add_option("--timeout", timeout, "seconds a round may take, stopped children included (0: none; default 1800)")
        ->check(seconds_from(0, 1e9))
        ->type_name("SECONDS");
    add_integer(command, "--max-output", max_output, 0, kUint64Max,
                "bytes of the plug-in's standard output and error kept per round (default " +
                    std::to_string(IsolationLimits{}.max_output) + ")");
    add_integer(
        command, "--max-solutions", max_solutions, 0, kUint64Max,
        "solutions a round may save; more end it (default " + std::to_string(IsolationLimits{}.max_solutions) + ")");
    add_integer(command, "--host-memory-limit", host_memory_limit, 1, kUint64Max,
                "bytes of address space of the round's process");
    command
        .add_option("--module", module,
                    "the round's GPU module instead of the plug-in's or the host's (the CPU module on the software "
                    "GPU, the PTX on a GPU); it must hold the host's kernels")
        ->type_name("PATH");
    command.add_flag("--sandbox", sandbox,
                     "run the round's process in new user, network, mount and PID namespaces: no network, "
                     "a read-only file system, a private /tmp");
    command
        .add_option("--run-as", run_as,
                    "user the round's process runs as when the host runs as root (default " +
                        std::string(kDefaultRunAs) + "; current: stay root)")
        ->type_name("USER|current");
    add_integer(command, "--max-processes", max_processes, 1, kUint64Max,
                "processes and threads the round may have at once (the pids.max of its cgroup)");
  }

  RunOptions read(const InstanceOptions& instance, const std::string& plugin, bool in_process) const {
    RunOptions options;
    options.call.plugin = plugin;
    options.call.gpu = instance.gpu;
    options.call.gpu.memory_budget = memory_budget.value_or(0);
    options.call.gpu.device_fuel_budget = device_fuel;
    options.call.seed = instance.seed;
    options.call.track = instance.track;
    if (hyperparameters) options.call.hyperparameters = or_exit(read_hyperparameter_argument(*hyperparameters));
    options.call.fuel = fuel.value_or(kDefaultFuel);
    if (host_memory_limit) {
      if (in_process) throw HostExit{"--host-memory-limit limits the round's own process: not with --in-process"};
      options.call.address_space_limit = *host_memory_limit;
    }
    if (sandbox && in_process) throw HostExit{"--sandbox isolates the round's own process: not with --in-process"};
    options.limits.timeout_seconds = timeout.value_or(kDefaultTimeoutSeconds);
    options.limits.max_output = max_output.value_or(IsolationLimits{}.max_output);
    options.limits.max_solutions = max_solutions.value_or(IsolationLimits{}.max_solutions);
    options.limits.sandbox = sandbox;
    if (run_as && in_process) throw HostExit{"--run-as applies to the round's own process: not with --in-process"};
    if (max_processes && in_process)
      throw HostExit{"--max-processes limits the round's own process: not with --in-process"};
    options.limits.max_processes = max_processes;
    if (!in_process) options.limits.run_as = or_exit(run_as ? resolve_run_as(*run_as) : default_run_as());
    options.in_process = in_process;
    return options;
  }
};

RoundHeader header_of(const std::string& plugin, const InstanceArgs& args, const InstanceOptions& instance) {
  return {plugin, args.device.value_or("soft"), instance.gpu.ordinal, to_hex(instance.seed),
          vector_search::track_to_text(instance.track)};
}

// Text for JSON of the plug-in's making: bytes that are not UTF-8 become U+FFFD.
std::string json_text(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

[[noreturn]] void interrupted(int signal) {
  throw HostExit{"interrupted by signal " + std::to_string(signal), false, 128 + signal};
}

char** host_argv = nullptr;

void put_driver_in_reach(const InstanceOptions& instance) {
  const bool soft = instance.gpu.device == DeviceKind::soft;
  if (soft) or_exit(ensure_softgpu_on_loader_path(host_argv));
  else if (!driver_library_found())
    throw HostExit{
        "--device cuda: no GPU driver library (libcuda.so.1) on the loader's path; --device soft runs "
        "on the software GPU shipped with the host"};
  else require_driver_library();
  // Once, in the process that stays (the re-executed one).
  for (const std::string& warning : loader_setting_warnings(soft ? softgpu_dir() : std::string()))
    std::cerr << command_prefix(current_command) << ": warning: " << warning << "\n";
}

// Whole reports are written at once: nothing half-written on a failure. A
// failed write ends the command with status 2: a lost report is a failure.
void write_out(const std::string& text) { or_exit(write_standard_output(text)); }

// ---- run and call ----

struct RoundArgs {
  std::string plugin;
  InstanceArgs instance;
  CallArgs call;
  bool in_process = false;
  bool json = false;
  bool baseline = false;
  bool check = false;
};

int round_command(const RoundArgs& args, bool evaluate) {
  const InstanceOptions instance = args.instance.read();
  RunOptions options = args.call.read(instance, args.plugin, args.in_process);
  options.evaluate = evaluate;
  options.baseline = args.baseline;
  put_driver_in_reach(instance);
  or_exit(check_plugin_file(args.plugin));
  options.call.module = or_exit(round_module_path(args.plugin, instance.gpu.device, args.call.module));
  if (args.check) {
    if (instance.gpu.device != DeviceKind::soft)
      throw HostExit{"--check: the checker runs on the software GPU (--device soft)"};
    options.call.module = or_exit(checked_module_path(options.call.module));
  }
  // The phases on a terminal's standard error (a round can take minutes), never beside JSON.
  ProgressBar progress(round_phase_count(options), "phases", !args.json);
  options.on_phase = [&progress, first = true](std::string phase) mutable {
    if (phase.empty()) return progress.finish();
    progress.set_phase(std::move(phase), !std::exchange(first, false));
  };
  const RunReport report = or_exit(run_round(options));
  progress.finish();
  if (report.interrupted_by) interrupted(*report.interrupted_by);
  const RoundHeader header = header_of(args.plugin, args.instance, instance);
  std::ostringstream text;
  if (args.json) text << json_text(report_to_json(header, report), 2) << "\n";
  else write_report_text(text, header, report);
  write_out(text.str());
  // What the plug-in wrote on standard error is passed on (its panic reports among it).
  std::cerr << report.plugin_error_output << std::flush;
  if (report.host_failure) throw HostExit{"host failure while scoring: " + *report.host_failure};
  return 0;
}

void add_round_options(CLI::App& command, RoundArgs& args, bool with_baseline) {
  command.add_option("PLUGIN", args.plugin, "path of the solver plug-in (a shared library)")
      ->required()
      ->type_name("PATH");
  args.instance.add_to(command);
  args.call.add_to(command);
  command.add_flag("--in-process", args.in_process, "call the plug-in in the host's own process (debugging)");
  command.add_flag("--json", args.json, "write the report as JSON");
  command.add_flag("--check", args.check,
                   "run the round on the checked form of its kernel module (vorn-kcc --check, the software GPU "
                   "only): an out-of-bounds or freed access fails its launch, barriers not all threads reach and "
                   "shared-memory races are reported on standard error");
  if (with_baseline)
    command.add_flag("--baseline", args.baseline, "also compute the exact baseline and its average distance");
}

// ---- bench and summarize ----

struct SummaryArgs {
  std::optional<std::string> export_json;
  std::optional<std::string> export_markdown;
  bool ignore_failures = false;

  void add_to(CLI::App& command) {
    command.add_option("--export-json", export_json, "write the rounds and the summary as JSON to FILE")
        ->type_name("FILE");
    command.add_option("--export-markdown", export_markdown, "write the rounds and the summary as Markdown to FILE")
        ->type_name("FILE");
    command.add_flag("--ignore-failures", ignore_failures,
                     "exit with status 0 even when a round crashed, exited or the host failed");
  }

  // Before any round runs, so that a batch of hours does not end with an
  // export it cannot write (an existing file is left as it is until then).
  void check_exports_writable() const {
    for (const auto& path : {export_json, export_markdown})
      if (path) or_exit(check_whole_file_destination(*path));
  }

  // The summary (on standard output, or on standard error beside bench's
  // lines), the exports, and the exit status.
  int report(bool on_standard_output, const std::vector<RoundLine>& lines) const {
    const nlohmann::json summaries = summarize_rounds(lines);
    std::ostringstream text;
    write_summary_text(text, summaries);
    if (on_standard_output) write_out(text.str());
    else std::cerr << text.str() << std::flush;
    if (export_json) or_exit(write_whole_file(*export_json, summary_export(lines, summaries).dump(2) + "\n"));
    if (export_markdown) {
      std::ostringstream markdown;
      write_summary_markdown(markdown, lines, summaries);
      or_exit(write_whole_file(*export_markdown, markdown.str()));
    }
    std::size_t failed = 0;
    for (const RoundLine& line : lines) failed += is_failed_outcome(line.outcome);
    if (failed == 0 || ignore_failures) return 0;
    std::cerr << command_prefix(current_command) << ": " << failed << " of " << lines.size()
              << " rounds crashed, exited or could not be held (--ignore-failures: status 0 regardless)\n";
    return 1;
  }
};

struct BenchArgs {
  std::vector<std::string> plugins;
  InstanceArgs instance;
  CallArgs call;
  std::optional<std::uint64_t> nonces;
  std::optional<std::uint64_t> jobs;
  std::optional<std::string> shard;
  bool baseline = false;
  bool verify = false;
  std::vector<std::string> hyperparameters_of;  // NAME=TEXT|@FILE
  std::optional<std::string> resume;            // bench's output of an earlier run of the batch
  std::optional<std::uint64_t> runs;
  SummaryArgs summary;
};

// A plug-in of the batch, with what it runs with.
struct BenchPlugin {
  PluginEntry entry;
  std::optional<std::string> hyperparameters;
  nlohmann::json identity;
};

// The plug-ins of the command line, each with its own hyperparameters
// (--hyperparameters-of NAME=..., else --hyperparameters). Refused: two of
// one name, and the same file with the same hyperparameters twice, whose
// rounds would count twice as one plug-in's.
std::vector<BenchPlugin> bench_plugins(const BenchArgs& args, const RunOptions& round) {
  std::vector<BenchPlugin> plugins;
  for (const std::string& text : args.plugins) {
    plugins.push_back({or_exit(parse_plugin_entry(text)), round.call.hyperparameters, {}});
  }
  for (const std::string& text : args.hyperparameters_of) {
    const std::size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    const auto plugin =
        std::find_if(plugins.begin(), plugins.end(), [&](const BenchPlugin& p) { return p.entry.name == name; });
    if (equals == std::string::npos || plugin == plugins.end())
      throw HostExit{"--hyperparameters-of: '" + text.substr(0, 80) +
                         "' does not start with the name of one of the plug-ins and '='",
                     true};
    plugin->hyperparameters = or_exit(read_hyperparameter_argument(text.substr(equals + 1)));
  }
  for (BenchPlugin& plugin : plugins) {
    or_exit(check_plugin_file(plugin.entry.path));
    const std::string digest = or_exit(file_sha256(plugin.entry.path));
    plugin.identity =
        plugin_identity(plugin.entry, digest, plugin.hyperparameters, plugin_is_unpoliced(plugin.entry.path));
    for (const BenchPlugin& other : plugins)
      if (&other != &plugin && !other.identity.is_null() && other.identity["plugin_sha256"] == digest &&
          other.hyperparameters == plugin.hyperparameters)
        throw HostExit{"'" + other.entry.path + "' and '" + plugin.entry.path +
                       "' are the same plug-in (the same file content) with the same hyperparameters: its rounds "
                       "would count twice"};
  }
  for (const BenchPlugin& plugin : plugins)
    if (std::count_if(plugins.begin(), plugins.end(),
                      [&](const BenchPlugin& other) { return other.entry.name == plugin.entry.name; }) > 1)
      throw HostExit{"two plug-ins are named '" + plugin.entry.name + "': name each one, NAME=PATH", true};
  return plugins;
}

int bench_command(const BenchArgs& args) {
  const InstanceOptions instance = args.instance.read();
  BenchOptions options;
  options.round = args.call.read(instance, "", false);
  options.round.baseline = args.baseline;
  options.nonces = args.nonces.value_or(10);
  options.jobs = unsigned(args.jobs.value_or(1));
  options.shard = or_exit(parse_shard(args.shard.value_or("1/1")));
  options.verify = args.verify;
  options.runs = unsigned(args.runs.value_or(1));
  put_driver_in_reach(instance);
  if (instance.gpu.device == DeviceKind::soft) share_cpus_among_workers(options.jobs);
  const std::vector<BenchPlugin> plugins = bench_plugins(args, options.round);
  const std::string module_sha256 = or_exit(file_sha256(or_exit(kernel_module_path(instance.gpu.device))));
  nlohmann::json batch = batch_identity(options.round, args.instance.device.value_or("soft"), module_sha256);
  batch["runs"] = options.runs;
  args.summary.check_exports_writable();
  const NonceRange range = shard_range(options.nonces, options.shard);
  // With --resume, the lines of an earlier run of this batch: its nonces are not run again.
  std::vector<std::string> resumed_origins;
  const std::vector<RoundLine> resumed =
      args.resume ? or_exit(read_bench_output(*args.resume, resumed_origins)) : std::vector<RoundLine>();
  std::vector<nlohmann::json> identities;
  std::vector<std::string> modules;
  for (const BenchPlugin& plugin : plugins) {
    modules.push_back(or_exit(round_module_path(plugin.entry.path, instance.gpu.device, args.call.module)));
    nlohmann::json identity = batch;
    identity.update(plugin.identity);
    // The module the plug-in's rounds run on: its own, --module's or the host's.
    identity["round_module_sha256"] = or_exit(file_sha256(modules.back()));
    identity["batch_nonces"] = options.nonces;
    identities.push_back(std::move(identity));
  }
  std::vector<std::set<std::uint64_t>> done(plugins.size());
  for (std::size_t i = 0; i < resumed.size(); ++i) {
    const RoundLine& line = resumed[i];
    const std::string name = line.plugin_key();
    const auto plugin =
        std::find_if(plugins.begin(), plugins.end(), [&](const BenchPlugin& p) { return p.entry.name == name; });
    const std::string where = "--resume: " + resumed_origins[i] + ": ";
    if (plugin == plugins.end()) throw HostExit{where + "a round of '" + name + "', which this batch does not run"};
    const std::size_t index = std::size_t(plugin - plugins.begin());
    if (auto mismatch = identity_mismatch(line, identities[index]))
      throw HostExit{where + "not a round of this batch: " + *mismatch};
    const std::uint64_t nonce = line.nonce;
    if (nonce < range.first || nonce >= range.last)
      throw HostExit{where + "nonce " + std::to_string(nonce) + " is not in this shard's nonces " +
                     std::to_string(range.first) + " to " + std::to_string(range.last - 1)};
    if (!done[index].insert(nonce).second)
      throw HostExit{where + "nonce " + std::to_string(nonce) + " of '" + name + "' appears twice"};
  }
  std::uint64_t to_run = 0;
  for (const auto& nonces : done) to_run += (range.last - range.first) - nonces.size();
  std::vector<RoundLine> lines;
  {
    ProgressBar progress(to_run, "rounds");
    // Every plug-in runs the same nonces, one plug-in after the other.
    for (std::size_t index = 0; index < plugins.size(); ++index) {
      const BenchPlugin& plugin = plugins[index];
      options.round.call.plugin = plugin.entry.path;
      options.round.call.hyperparameters = plugin.hyperparameters;
      options.header = header_of(plugin.entry.path, args.instance, instance);
      options.round.call.module = modules[index];
      options.identity = identities[index];
      options.identity.erase("batch_nonces");  // added by run_bench
      options.done = done[index];
      BenchRun part = run_bench(options, progress);
      for (const RoundLine& line : resumed)
        if (line.plugin_key() == plugin.entry.name) part.lines.push_back(line);
      std::stable_sort(part.lines.begin(), part.lines.end(),
                       [](const RoundLine& a, const RoundLine& b) { return a.nonce < b.nonce; });
      lines.insert(lines.end(), std::make_move_iterator(part.lines.begin()), std::make_move_iterator(part.lines.end()));
      if (part.interrupted_by) {
        // What completed is summarized and exported, so an interrupted batch
        // of hours keeps its rounds; --resume runs the rest.
        progress.finish();
        std::cerr << "\ninterrupted by signal " << *part.interrupted_by << ": the summary of the " << lines.size()
                  << " completed rounds (bench ... --resume FILE runs the rest)\n";
        (void)args.summary.report(false, lines);
        interrupted(*part.interrupted_by);
      }
      if (part.write_failure || part.failure) {
        progress.finish();
        throw HostExit{part.write_failure ? *part.write_failure : *part.failure};
      }
    }
  }
  if (args.verify)
    std::cerr << "verify: " << rounds_that_differed(lines) << " of " << lines.size()
              << " rounds differed when run again in fresh processes (see each line's \"verify\")\n";
  return args.summary.report(false, lines);
}

// The lines of a saved batch: an export of bench or summarize (its
// "rounds"), or bench's lines.
std::vector<RoundLine> saved_batch(const std::string& path) {
  const auto whole = read_argument_bytes("@" + path, "batch");
  if (whole.ok()) {
    const nlohmann::json exported = nlohmann::json::parse(whole.value(), nullptr, false);
    if (exported.is_object() && exported.contains("rounds") && exported["rounds"].is_array()) {
      std::vector<RoundLine> lines;
      for (const nlohmann::json& round : exported["rounds"]) {
        auto line = read_round_line(round, LineSource::output);
        if (!line.ok())
          throw HostExit{"'" + path + "': round " + std::to_string(lines.size() + 1) +
                         " is not a round of bench's output (" + std::string(line.error().message()) + ")"};
        lines.push_back(std::move(line).value());
      }
      return lines;
    }
  }
  return or_exit(merge_bench_outputs({path}));
}

int compare_command(const std::string& old_path, const std::string& new_path, std::optional<double> percent,
                    bool json) {
  const std::vector<RoundLine> old_lines = saved_batch(old_path), new_lines = saved_batch(new_path);
  if (auto fault = incomparable_batches(old_lines, old_path, new_lines, new_path))
    throw HostExit{"not comparable: " + *fault};
  const nlohmann::json before = summarize_rounds(old_lines);
  const nlohmann::json now = summarize_rounds(new_lines);
  const double threshold = percent.value_or(10) / 100;
  const nlohmann::json result = compare_batches(before, now, threshold);
  if (result["comparisons"].empty())
    throw HostExit{"'" + old_path + "' and '" + new_path + "' have no plug-in of the same name to compare"};
  std::ostringstream text;
  if (json) {
    text << result.dump(2) << "\n";
  } else {
    write_comparison_text(text, result["comparisons"],
                          "each plug-in of NEW (" + new_path + ") compared with itself in OLD (" + old_path + ")");
    for (const nlohmann::json& regression : result["regressions"])
      text << "regression past " << percent.value_or(10) << "%: " << regression.get<std::string>() << "\n";
  }
  write_out(text.str());
  return result["regressions"].empty() ? 0 : 1;
}

// `plot`: the script shipped beside the host (lib/vorn of an installed host,
// the source tree's in a build) draws with the distribution's matplotlib.
int plot_command(const std::vector<std::string>& files, const std::string& output) {
  const std::filesystem::path host = executable_dir();
  std::filesystem::path script = host / "../lib/vorn/plot_batch.py";
  if (!std::filesystem::exists(script)) script = host / VORN_HOST_PLOT_SCRIPT_RELATIVE;
  if (!std::filesystem::exists(script)) throw HostExit{"the plotting script is not installed beside the host"};
  for (const std::string& file : files)
    if (::access(file.c_str(), R_OK) != 0) throw HostExit{"'" + file + "' cannot be read: " + std::strerror(errno)};
  or_exit(check_whole_file_destination(output));
  // The distribution's Python, whose matplotlib is python3-matplotlib.
  std::vector<std::string> args{"/usr/bin/python3", script.lexically_normal().string()};
  args.insert(args.end(), files.begin(), files.end());
  args.insert(args.end(), {"-o", output});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(argv[0], argv.data());
  throw HostExit{std::string("cannot run /usr/bin/python3 (Debian: apt-get install python3-matplotlib): ") +
                 std::strerror(errno)};
}

int summarize_command(const std::vector<std::string>& files, const SummaryArgs& summary) {
  summary.check_exports_writable();
  return summary.report(true, or_exit(merge_bench_outputs(files)));
}

// ---- generate and evaluate ----

int generate_command(const InstanceArgs& args, bool json, const std::optional<std::string>& out_dir) {
  const InstanceOptions instance = args.read();
  put_driver_in_reach(instance);
  const nlohmann::json description = or_exit(generate_command(instance, out_dir, !json));
  std::ostringstream text;
  if (json) text << description.dump() << "\n";
  else write_instance_text(text, description);
  write_out(text.str());
  return 0;
}

int evaluate_command(const InstanceArgs& args, const std::string& solution_argument, bool json) {
  const InstanceOptions instance = args.read();
  // Before standard input is read: re-executing would lose what was read.
  put_driver_in_reach(instance);
  const std::string solution = or_exit(read_argument_bytes(solution_argument, "solution", true));
  Verdict verdict = or_exit(evaluate_solution(instance, solution));
  // A path given as the solution's text: the text is the path, not the file.
  if (!verdict.average_distance && !solution_argument.starts_with('@') && solution_argument != "-" &&
      ::access(solution_argument.c_str(), F_OK) == 0)
    verdict.invalid_reason += " ('" + solution_argument + "' is a file: give @" + solution_argument + " to read it)";
  if (json) {
    write_out(
        nlohmann::json{{"seed", to_hex(instance.seed)},
                       {"track", vector_search::track_to_text(instance.track)},
                       {"valid", verdict.average_distance.has_value()},
                       {"average_distance",
                        verdict.average_distance ? nlohmann::json(*verdict.average_distance) : nlohmann::json()},
                       {"error", verdict.average_distance ? nlohmann::json() : nlohmann::json(verdict.invalid_reason)}}
            .dump() +
        "\n");
    return verdict.average_distance ? 0 : 1;
  }
  if (!verdict.average_distance) {
    std::cerr << command_prefix(current_command) << ": invalid solution: " << verdict.invalid_reason << "\n";
    return 1;
  }
  char line[64];
  std::snprintf(line, sizeof line, "average distance %.6f\n", static_cast<double>(*verdict.average_distance));
  write_out(line);
  return 0;
}

// ---- help ----

int help_command(const CLI::App& app, const std::optional<std::string>& name,
                 const std::optional<std::string>& plugin) {
  if (name && plugin) throw HostExit{"give the plug-in either as PLUGIN or as --plugin, not both", true};
  if (!name && !plugin) {
    // The host's own help: App::help() would give the help of the subcommand being run, `help`.
    write_out(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
    return 0;
  }
  if (name) {
    // `help CMD` is `CMD --help`; a plug-in file of that name is `help --plugin ./CMD`.
    for (const CLI::App* command : app.get_subcommands({}))
      if (command->get_name() == *name) {
        std::string text = command->help(app.get_name());
        if (!text.ends_with('\n')) text += '\n';
        write_out(text);
        return 0;
      }
  }
  const std::string path = plugin ? *plugin : *name;
  or_exit(check_plugin_file(path));
  IsolationLimits limits{kDefaultTimeoutSeconds};
  limits.run_as = or_exit(default_run_as());
  write_out(or_exit(run_help(path, limits)));
  return 0;
}

// ---- the command line ----

// What every --help ends with: the exit statuses, with the command's own
// meaning of 1 where it has one.
std::string exit_statuses(std::string_view status_one) {
  std::string text =
      "Exit status:\n"
      "  0      the command did its work (a plug-in's error or exhausted fuel is a result, not a failure)\n";
  if (!status_one.empty()) text += "  1      " + std::string(status_one) + "\n";
  text +=
      "  2      a usage error or a failure of the host, a failed write to standard output or an export included\n"
      "  128+N  ended by signal N (130: SIGINT, 143: SIGTERM)";
  return text;
}

constexpr std::string_view kFailedRounds =
    "a round crashed, exited or could not be held by the host (--ignore-failures: 0 regardless)";

// The version flag on the host and on each of its subcommands; the help's
// footer with the exit statuses.
void describe(CLI::App& command, std::string_view status_one) {
  command.set_version_flag("-V,--version", VORN_HOST_VERSION_TEXT);
  command.footer(exit_statuses(status_one));
}

// Registers `body` as the command's callback: extras are refused first, and
// the command's exit status is kept in `status`.
void on_run(CLI::App& app, CLI::App& command, int& status, std::function<int()> body) {
  command.allow_extras();
  command.callback([&app, &command, &status, body = std::move(body)] {
    current_command = command.get_name();
    refuse_extras(app, app.remaining());
    refuse_extras(command, command.remaining());
    status = body();
  });
}

// ---- the subcommands, each with its options ----

struct SummarizeArgs {
  std::vector<std::string> files;
  SummaryArgs summary;
};

struct CompareArgs {
  std::string old_path;
  std::string new_path;
  std::optional<double> threshold;
  bool json = false;
};

struct PlotArgs {
  std::vector<std::string> files;
  std::string output;
};

struct GenerateArgs {
  InstanceArgs instance;
  bool json = false;
  std::optional<std::string> out_dir;
};

struct EvaluateArgs {
  InstanceArgs instance;
  std::string solution;
  bool json = false;
};

struct HelpArgs {
  std::optional<std::string> name;
  std::optional<std::string> plugin;
};

CLI::App& add_run_command(CLI::App& app, RoundArgs& args) {
  CLI::App& run = *app.add_subcommand("run", "one round: generate an instance, call the plug-in, score its solutions");
  add_round_options(run, args, true);
  describe(run, "");
  return run;
}

CLI::App& add_call_command(CLI::App& app, RoundArgs& args) {
  CLI::App& call = *app.add_subcommand("call", "call the plug-in's entry_point and print its result and counters");
  add_round_options(call, args, false);
  describe(call, "");
  return call;
}

CLI::App& add_bench_command(CLI::App& app, BenchArgs& args) {
  CLI::App& bench = *app.add_subcommand(
      "bench",
      "many rounds of one track, one JSON line per nonce on standard output, then a summary on standard error");
  bench
      .add_option("PLUGIN", args.plugins,
                  "paths of the plug-ins, each as PATH or NAME=PATH (default name: the file's name); each runs "
                  "the same nonces")
      ->required()
      ->type_name("PATH");
  args.instance.add_to(bench);
  args.call.add_to(bench);
  add_integer(bench, "--nonces", args.nonces, 1, 4'294'967'295, "rounds in the whole batch (default 10)");
  add_integer(bench, "--jobs", args.jobs, 1, 1024, "rounds run at the same time (default 1)");
  add_integer(bench, "--runs", args.runs, 1, 1000,
              "runs of each nonce's round; its line keeps the median call time (default 1)");
  bench.add_option("--shard", args.shard, "run the i-th of n equal parts of the batch (default 1/1)")->type_name("i/n");
  bench.add_flag("--baseline", args.baseline, "also compute the exact baseline of every instance");
  bench
      .add_option("--resume", args.resume,
                  "the output of an interrupted run of this batch: run only the nonces missing from it (append "
                  "the new lines to it: --resume part.jsonl >> part.jsonl)")
      ->type_name("FILE");
  bench
      .add_option("--hyperparameters-of", args.hyperparameters_of,
                  "the hyperparameters of the plug-in named NAME, in place of --hyperparameters (repeatable)")
      ->type_name("NAME=TEXT|@FILE");
  bench.add_flag("--verify", args.verify,
                 "run every nonce a second time in fresh processes and report what differed "
                 "(outcome, fuel, counters, signatures, solutions)");
  args.summary.add_to(bench);
  describe(bench, kFailedRounds);
  return bench;
}

CLI::App& add_summarize_command(CLI::App& app, SummarizeArgs& args) {
  CLI::App& summarize = *app.add_subcommand(
      "summarize", "merge the outputs of bench runs (the shards of a batch) into the summary of the whole batch");
  summarize.add_option("FILE", args.files, "bench's standard output, one file per shard")
      ->required()
      ->type_name("FILE");
  args.summary.add_to(summarize);
  describe(summarize, kFailedRounds);
  return summarize;
}

CLI::App& add_compare_command(CLI::App& app, CompareArgs& args) {
  CLI::App& compare = *app.add_subcommand(
      "compare", "compare two saved batches plug-in by plug-in (NEW against OLD) and fail when a figure regressed");
  compare.add_option("OLD", args.old_path, "the earlier batch: bench's lines, or an export of bench or summarize")
      ->required()
      ->type_name("FILE");
  compare.add_option("NEW", args.new_path, "the batch compared with it")->required()->type_name("FILE");
  compare
      .add_option("--threshold", args.threshold,
                  "percent by which NEW's call time, fuel, device fuel or score may exceed OLD's (default 10)")
      ->check(seconds_from(0, 1e6))
      ->type_name("PERCENT");
  compare.add_flag("--json", args.json, "write the comparison as JSON");
  describe(compare, "a figure of NEW regressed past the threshold");
  return compare;
}

CLI::App& add_plot_command(CLI::App& app, PlotArgs& args) {
  CLI::App& plot = *app.add_subcommand(
      "plot", "draw a batch: per plug-in, box plots of call time, fuel, device fuel and score, and score against fuel");
  plot.add_option("FILE", args.files, "bench's lines, or an export of bench or summarize")
      ->required()
      ->type_name("FILE");
  plot.add_option("-o,--output", args.output, "the picture to write: .png or .svg")->required()->type_name("FILE");
  describe(plot, "the picture could not be drawn (the script said why)");
  return plot;
}

CLI::App& add_generate_command(CLI::App& app, GenerateArgs& args) {
  CLI::App& generate =
      *app.add_subcommand("generate", "an instance's sizes and checksums, or the instance as .npy files");
  args.instance.add_to(generate);
  generate.add_flag("--json", args.json, "write the sizes and checksums as JSON");
  generate
      .add_option("--out", args.out_dir,
                  "write database.npy, queries.npy (float32, one row per vector) and instance.json to DIR")
      ->type_name("DIR");
  describe(generate, "");
  return generate;
}

CLI::App& add_evaluate_command(CLI::App& app, EvaluateArgs& args) {
  CLI::App& evaluate = *app.add_subcommand("evaluate", "score a solution against the instance of a seed and track");
  args.instance.add_to(evaluate);
  evaluate
      .add_option("SOLUTION", args.solution,
                  "the solution text, @FILE, or - for standard input; a file may also be a .npy array of "
                  "database positions, one per query")
      ->required()
      ->type_name("TEXT|@FILE|-");
  evaluate.add_flag("--json", args.json, "write the verdict as JSON");
  describe(evaluate, "the solution is invalid");
  return evaluate;
}

CLI::App& add_help_command(CLI::App& app, HelpArgs& args) {
  CLI::App& help =
      *app.add_subcommand("help", "this help, a subcommand's (help CMD is CMD --help), or a plug-in's own help text");
  help.add_option("NAME", args.name, "a subcommand, or the path of a solver plug-in")->type_name("CMD|PATH");
  help.add_option("--plugin", args.plugin, "path of the solver plug-in")->type_name("PATH");
  describe(help, "");
  return help;
}

// What the command line set, one options struct per subcommand.
struct CommandLine {
  RoundArgs run;
  RoundArgs call;
  BenchArgs bench;
  SummarizeArgs summarize;
  CompareArgs compare;
  PlotArgs plot;
  GenerateArgs generate;
  EvaluateArgs evaluate;
  HelpArgs help;
};

int main_of(int argc, char** argv) {
  host_argv = argv;
  // Named, so the usage lines say "vorn-host", not the path it was started by.
  CLI::App app{"vorn-host: runs solver plug-ins of the vector-search challenge and reports what they did", "vorn-host"};
  describe(app, "bench and summarize: a round failed; evaluate: the solution is invalid");
  app.require_subcommand(0, 1);
  app.allow_extras();
  int status = kUsageOrHostError;
  // The callbacks run inside app.parse, while `line` lives.
  CommandLine line;
  on_run(app, add_run_command(app, line.run), status, [&line] { return round_command(line.run, true); });
  on_run(app, add_call_command(app, line.call), status, [&line] { return round_command(line.call, false); });
  on_run(app, add_bench_command(app, line.bench), status, [&line] { return bench_command(line.bench); });
  on_run(app, add_summarize_command(app, line.summarize), status,
         [&line] { return summarize_command(line.summarize.files, line.summarize.summary); });
  on_run(app, add_compare_command(app, line.compare), status, [&line] {
    return compare_command(line.compare.old_path, line.compare.new_path, line.compare.threshold, line.compare.json);
  });
  on_run(app, add_plot_command(app, line.plot), status,
         [&line] { return plot_command(line.plot.files, line.plot.output); });
  on_run(app, add_generate_command(app, line.generate), status,
         [&line] { return generate_command(line.generate.instance, line.generate.json, line.generate.out_dir); });
  on_run(app, add_evaluate_command(app, line.evaluate), status,
         [&line] { return evaluate_command(line.evaluate.instance, line.evaluate.solution, line.evaluate.json); });
  on_run(app, add_help_command(app, line.help), status,
         [&app, &line] { return help_command(app, line.help.name, line.help.plugin); });

  refuse_missing_values(app, argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help, --version
      app.exit(e);
      std::cout << std::flush;
      for (const CLI::App* parsed : app.get_subcommands()) current_command = parsed->get_name();
      or_exit(standard_output_state(errno));
      return 0;
    }
    std::string command;
    for (const CLI::App* parsed : app.get_subcommands()) command = parsed->get_name();
    const bool value_error = dynamic_cast<const CLI::ValidationError*>(&e) != nullptr;
    std::cerr << command_prefix(command) << ": " << e.what()
              << (value_error ? "" : " (see " + command_prefix(command) + " --help)") << "\n";
    return kUsageOrHostError;
  }
  if (app.get_subcommands().empty()) {
    current_command.clear();
    const std::vector<std::string> extras = app.remaining();
    if (!extras.empty() && !extras.front().starts_with("-")) {
      std::vector<std::string> names;
      for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
      const auto nearest = nearest_name(extras.front(), names);
      throw HostExit{
          "unknown subcommand '" + extras.front() + "'" + (nearest ? "; did you mean '" + *nearest + "'?" : ""), true};
    }
    refuse_extras(app, extras);
    throw HostExit{"a subcommand is required: run, call, bench, summarize, compare, plot, generate, evaluate or help",
                   true};
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The round's children run plug-ins as the same user: they may not open
  // the host's descriptors through /proc or trace it.
  ::prctl(PR_SET_DUMPABLE, 0);
  try {
    return main_of(argc, argv);
  } catch (const HostExit& failure) {
    const std::string prefix = command_prefix(current_command);
    std::cerr << prefix << ": " << failure.message << (failure.usage ? " (see " + prefix + " --help)" : "") << "\n";
    return failure.status;
  } catch (const vorn::FatalFailure& failure) {
    // The failure reporter has written the full report already.
  } catch (const std::exception& other) {
    std::cerr << command_prefix(current_command) << ": " << other.what() << "\n";
  }
  return kUsageOrHostError;
}
