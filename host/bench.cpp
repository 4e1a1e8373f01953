#include "host/bench.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "host/child_loop.h"
#include "host/child_process.h"
#include "host/counters.h"
#include "host/event_frames.h"
#include "host/progress_bar.h"
#include "host/sha256.h"
#include "host/standard_output.h"

namespace vorn::host {
namespace {

// The per-nonce record: the round's report without the bulky parts.
nlohmann::json nonce_line(std::uint64_t nonce, const RoundHeader& header, const RunReport& report) {
  nlohmann::json full = report_to_json(header, report);
  double seconds = 0;
  for (const Phase& phase : report.phases) seconds += phase.seconds;
  nlohmann::json line = {{"plugin", header.plugin}, {"nonce", nonce}};
  for (const char* key : {"seed", "track", "outcome", "outcome_detail", "error", "exit_status", "signal",
                          "exhaustion_signature", "fuel_used", "device_fuel_total", "device_fuel_signature",
                          "outside_launches", "device_memory_peak", "solutions_saved", "score", "baseline"})
    line[key] = full[key];
  if (report.host_failure) {
    line["outcome"] = RoundOutcome::host_failure;
    line["error"] = "while scoring: " + *report.host_failure;
  }
  line["seconds"] = seconds;
  line["phases"] = full["phases"];
  // The end of what the plug-in wrote on standard error (a panic's report,
  // say), bounded so that lines stay small.
  constexpr std::size_t kErrorTail = 2048;
  const std::string& error_output = report.plugin_error_output;
  line["plugin_error_tail"] =
      error_output.size() > kErrorTail ? error_output.substr(error_output.size() - kErrorTail) : error_output;
  // The solver call's own time, what comparisons are made on.
  line["call_seconds"] =
      full["phases"].is_object() && full["phases"].contains("call") ? full["phases"]["call"] : nlohmann::json();
  return line;
}

nlohmann::json host_failure_line(const RoundHeader& header, std::uint64_t nonce, const std::string& seed_hex,
                                 std::string_view message) {
  return {{"plugin", header.plugin},
          {"nonce", nonce},
          {"seed", seed_hex},
          {"track", header.track},
          {"outcome", RoundOutcome::host_failure},
          {"error", message}};
}

constexpr int kWorkerResultFd = 3;

// What a deterministic plug-in must repeat when its round runs again, beyond
// the line's own outcome, fuel and exhaustion signature: the counters after
// the call, the device-side fuel and signature, and the solutions saved.
nlohmann::json replay_record(const RunReport& report) {
  std::string solutions;
  for (const std::string& text : report.call.solutions) solutions += std::to_string(text.size()) + ":" + text;
  const auto or_null = [](const std::optional<std::uint64_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
  };
  return {{"counters", report.call.after ? snapshot_to_json(*report.call.after) : nlohmann::json()},
          {"device_fuel_total", or_null(report.call.device_fuel_total)},
          {"device_fuel_signature", or_null(report.call.device_fuel_signature)},
          {"solutions_sha256",
           to_hex(sha256({reinterpret_cast<const std::uint8_t*>(solutions.data()), solutions.size()}))}};
}

// The first run's line with what the second run did differently.
nlohmann::json verified_line(nlohmann::json first, const nlohmann::json& second) {
  std::vector<std::string> differences;
  if (second["outcome"] == "host failure" && first["outcome"] != "host failure") {
    differences.push_back("the second run: host failure: " + second["error"].get<std::string>());
  } else {
    for (const char* key : {"outcome", "exhaustion_signature", "fuel_used", "solutions_saved"})
      if (first.value(key, nlohmann::json()) != second.value(key, nlohmann::json()))
        differences.push_back(std::string(key) + ": " + first.value(key, nlohmann::json()).dump() + " then " +
                              second.value(key, nlohmann::json()).dump());
    const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json& a = first.contains("replay") ? first["replay"] : none;
    const nlohmann::json& b = second.contains("replay") ? second["replay"] : none;
    const nlohmann::json a_counters = a.value("counters", nlohmann::json()),
                         b_counters = b.value("counters", nlohmann::json());
    for (const CounterInfo& counter : kCounters) {
      const std::string name(counter.name);
      const nlohmann::json x = a_counters.is_object() ? a_counters.value(name, nlohmann::json()) : nlohmann::json();
      const nlohmann::json y = b_counters.is_object() ? b_counters.value(name, nlohmann::json()) : nlohmann::json();
      if (x != y) differences.push_back(name + ": " + x.dump() + " then " + y.dump());
    }
    for (const char* key : {"device_fuel_total", "device_fuel_signature"})
      if (a.value(key, nlohmann::json()) != b.value(key, nlohmann::json()))
        differences.push_back(std::string(key) + ": " + a.value(key, nlohmann::json()).dump() + " then " +
                              b.value(key, nlohmann::json()).dump());
    if (a.value("solutions_sha256", "") != b.value("solutions_sha256", ""))
      differences.push_back("the solutions differ");
  }
  first.erase("replay");
  first["verify"] = {{"differences", differences}};
  return first;
}

struct Worker {
  std::uint64_t nonce;
  unsigned attempt;  // 1 for the second run of a nonce (--verify)
  std::string seed_hex;
  pid_t pid;
  FrameReader reader;
  std::optional<nlohmann::json> line;
  bool ended = false;  // its result channel ended
};

int run_worker(const BenchOptions& options, std::uint64_t nonce) {
  install_interrupt_handlers();
  RunOptions round = options.round;
  round.call.seed = nonce_seed(options.round.call.seed, nonce);
  RoundHeader header = options.header;
  header.seed_hex = to_hex(round.call.seed);
  auto report = run_round(round);
  if (report.ok() && report->interrupted_by) return 128 + *report->interrupted_by;
  nlohmann::json line = report.ok() ? nonce_line(nonce, header, *report)
                                    : host_failure_line(header, nonce, header.seed_hex, report.error().message());
  // --runs: the round again, the median call time kept (the first run's line
  // otherwise: a deterministic plug-in repeats the rest).
  if (report.ok() && options.runs > 1 && line["call_seconds"].is_number()) {
    std::vector<double> calls{line["call_seconds"].get<double>()};
    for (unsigned run = 1; run < options.runs; ++run) {
      auto again = run_round(round);
      if (again.ok() && again->interrupted_by) return 128 + *again->interrupted_by;
      const nlohmann::json other = again.ok() ? nonce_line(nonce, header, *again) : nlohmann::json();
      if (!other.is_object() || !other["call_seconds"].is_number()) break;
      calls.push_back(other["call_seconds"].get<double>());
    }
    std::sort(calls.begin(), calls.end());
    const std::size_t n = calls.size();
    line["call_seconds"] = n % 2 ? calls[n / 2] : (calls[n / 2 - 1] + calls[n / 2]) / 2;
  }
  if (report.ok() && options.verify) line["replay"] = replay_record(*report);
  FrameWriter(kWorkerResultFd).write(line);
  return 0;
}

// The kinds of value a worker's line may hold under each key.
enum class Kind { unsigned_integer, integer, number, text, phases, replay };
struct Field {
  std::string_view key;
  Kind kind;
  bool nullable;
};
constexpr Field kLineFields[] = {
    {"plugin", Kind::text, false},
    {"nonce", Kind::unsigned_integer, false},
    {"seed", Kind::text, false},
    {"track", Kind::text, false},
    {"outcome", Kind::text, false},
    {"outcome_detail", Kind::text, true},
    {"error", Kind::text, true},
    {"exit_status", Kind::integer, true},
    {"signal", Kind::integer, true},
    {"exhaustion_signature", Kind::unsigned_integer, true},
    {"fuel_used", Kind::integer, true},
    {"device_fuel_total", Kind::unsigned_integer, true},
    {"device_fuel_signature", Kind::unsigned_integer, true},
    {"outside_launches", Kind::unsigned_integer, true},
    {"device_memory_peak", Kind::unsigned_integer, true},
    {"solutions_saved", Kind::unsigned_integer, false},
    {"score", Kind::number, true},
    {"baseline", Kind::number, true},
    {"seconds", Kind::number, false},
    {"phases", Kind::phases, false},
    {"call_seconds", Kind::number, true},
    {"plugin_error_tail", Kind::text, false},
    {"replay", Kind::replay, false},  // only with --verify, taken off by the parent
};

bool has_kind(const nlohmann::json& value, Kind kind) {
  switch (kind) {
    case Kind::unsigned_integer: return value.is_number_unsigned();
    case Kind::integer: return value.is_number_integer();
    case Kind::number: return value.is_number();
    case Kind::text: return value.is_string();
    case Kind::phases:
      return value.is_object() &&
             std::all_of(value.begin(), value.end(), [](const nlohmann::json& v) { return v.is_number(); });
    case Kind::replay:
      return value.is_object() && value.size() == 4 && value.contains("counters") &&
             (value["counters"].is_null() || value["counters"].is_object()) && value.contains("device_fuel_total") &&
             value.contains("device_fuel_signature") && value.contains("solutions_sha256") &&
             value["solutions_sha256"].is_string();
  }
  return false;
}

}  // namespace

std::optional<std::string> nonce_line_fault(const nlohmann::json& line, std::uint64_t nonce,
                                            std::string_view seed_hex) {
  if (!line.is_object()) return "the line is not an object";
  for (const auto& item : line.items())
    if (std::none_of(std::begin(kLineFields), std::end(kLineFields),
                     [&](const Field& f) { return f.key == item.key(); }))
      return "the line has an unknown key";
  if (!line.contains("outcome") || !line["outcome"].is_string()) return "the line has no outcome";
  const std::optional<RoundOutcome> outcome = outcome_named(line["outcome"].get<std::string>());
  if (!outcome) return "the line has an unknown outcome";
  const bool host_failure = *outcome == RoundOutcome::host_failure;
  for (const Field& field : kLineFields) {
    const std::string key(field.key);
    if (!line.contains(key)) {
      // A round the host could not hold has only its nonce, seed, outcome and error.
      if (host_failure && key != "nonce" && key != "seed") continue;  // (and what the worker knew: plug-in, track)
      if (key == "replay") continue;                                  // only with --verify
      return "the line has no " + key;
    }
    const nlohmann::json& value = line[key];
    if (value.is_null() ? !field.nullable : !has_kind(value, field.kind))
      return "the line's " + key + " has the wrong type";
  }
  if (line["nonce"].get<std::uint64_t>() != nonce) return "the line is for another nonce";
  if (line["seed"].get<std::string>() != seed_hex) return "the line is for another seed";
  return std::nullopt;
}

unsigned share_cpus_among_workers(unsigned jobs) {
  if (const char* set = std::getenv("SOFTGPU_THREADS"); set != nullptr && *set != '\0')
    return unsigned(std::strtoul(set, nullptr, 10));
  cpu_set_t mask;
  CPU_ZERO(&mask);
  const unsigned cpus = ::sched_getaffinity(0, sizeof mask, &mask) == 0 ? unsigned(CPU_COUNT(&mask)) : 1;
  // Rounded up: 15 CPUs over 8 jobs is 2 threads each, not 1 with 7 CPUs idle.
  const unsigned share = std::max(1u, (cpus + jobs - 1) / std::max(1u, jobs));
  ::setenv("SOFTGPU_THREADS", std::to_string(share).c_str(), 1);
  return share;
}

std::size_t rounds_that_differed(const std::vector<nlohmann::json>& lines) {
  return std::size_t(std::count_if(lines.begin(), lines.end(), [](const nlohmann::json& line) {
    return line.contains("verify") && !line["verify"]["differences"].empty();
  }));
}

vector_search::Seed nonce_seed(const vector_search::Seed& master, std::uint64_t nonce) {
  std::uint8_t input[40];
  std::memcpy(input, master.data(), master.size());
  for (int i = 0; i < 8; ++i) input[32 + i] = std::uint8_t(nonce >> (8 * i));
  return sha256(input);
}

NonceRange shard_range(std::uint64_t nonces, const Shard& shard) {
  // 128-bit products: nonces * index cannot overflow.
  const auto bound = [&](std::uint64_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(nonces) * i / shard.count);
  };
  return {bound(shard.index - 1), bound(shard.index)};
}

BenchRun run_bench(const BenchOptions& options, ProgressBar& progress) {
  const NonceRange range = shard_range(options.nonces, options.shard);
  std::map<std::uint64_t, nlohmann::json> finished;
  std::vector<nlohmann::json> lines;
  // The first nonce from `nonce` on that is not done already.
  const auto not_done = [&](std::uint64_t nonce) {
    while (nonce < range.last && options.done.contains(nonce)) ++nonce;
    return nonce;
  };
  std::uint64_t next_to_start = not_done(range.first);
  unsigned next_attempt = 0;
  std::uint64_t next_to_print = next_to_start;
  std::vector<std::unique_ptr<Worker>> running;
  const RoundHeader& header = options.header;
  install_interrupt_handlers();
  // What a killed worker's round left behind comes here, and is ended.
  become_subreaper();
  const auto end_strays = [&] {
    std::vector<pid_t> workers;
    for (const auto& worker : running) workers.push_back(worker->pid);
    end_descendants(workers, workers);
  };

  // With --verify, each nonce's first run waits here for its second.
  std::map<std::uint64_t, nlohmann::json> first_runs;
  std::optional<std::string> write_failure;  // a line that could not be written ends the batch
  const unsigned attempts = options.verify ? 2 : 1;
  const auto print_line = [&](const nlohmann::json& line) {
    errno = 0;
    progress.print(stdout, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    if (auto written = standard_output_state(errno); !written.ok() && !write_failure)
      write_failure = std::string(written.error().message());
  };
  auto finish = [&](std::uint64_t nonce, unsigned attempt, nlohmann::json line) {
    if (attempts == 2) {
      const auto first = first_runs.find(nonce);
      if (first == first_runs.end()) {
        first_runs.emplace(nonce, std::move(line));
        return;
      }
      line =
          attempt == 1 ? verified_line(std::move(first->second), line) : verified_line(std::move(line), first->second);
      first_runs.erase(first);
    }
    // The size of the whole batch, so that summarize can tell a missing first
    // or last shard, and what made the line.
    line["batch_nonces"] = options.nonces;
    line.update(options.identity);
    finished.emplace(nonce, std::move(line));
    progress.advance();
    for (auto it = finished.find(next_to_print); it != finished.end(); it = finished.find(next_to_print)) {
      print_line(it->second);
      lines.push_back(std::move(it->second));
      finished.erase(it);
      next_to_print = not_done(next_to_print + 1);
    }
  };

  ChildLoop loop;
  const auto end_workers = [&] {
    loop.end_all();
    running.clear();
    end_strays();
    restore_default_interrupts();
  };
  while (next_to_print < range.last) {
    if (const auto signal = interrupt_signal()) {
      end_workers();
      // Completed rounds that wait for an earlier one are kept all the same.
      for (auto& [nonce, line] : finished) {
        print_line(line);
        lines.push_back(std::move(line));
      }
      return {std::move(lines), *signal, std::nullopt, std::nullopt};
    }
    if (write_failure) {
      end_workers();
      return {std::move(lines), std::nullopt, write_failure, std::nullopt};
    }
    while (running.size() < options.jobs && next_to_start < range.last) {
      const std::uint64_t nonce = next_to_start;
      const unsigned attempt = next_attempt;
      if (++next_attempt == attempts) {
        next_attempt = 0;
        next_to_start = not_done(next_to_start + 1);
      }
      const std::string seed_hex = to_hex(nonce_seed(options.round.call.seed, nonce));
      auto result = make_channel(true);
      if (!result.ok()) {
        finish(nonce, attempt, host_failure_line(header, nonce, seed_hex, result.error().message()));
        continue;
      }
      const Inherited kept[] = {{STDERR_FILENO, STDERR_FILENO}, {result->write.get(), kWorkerResultFd}};
      std::fflush(nullptr);
      auto pid = spawn({kept, false}, [&] { return run_worker(options, nonce); });
      if (!pid.ok()) {
        finish(nonce, attempt, host_failure_line(header, nonce, seed_hex, pid.error().message()));
        continue;
      }
      auto worker = std::make_unique<Worker>();
      worker->nonce = nonce;
      worker->attempt = attempt;
      worker->seed_hex = seed_hex;
      worker->pid = *pid;
      // Each worker ends its round's process group before it ends.
      loop.add_child(*pid, {SIGTERM, false});
      loop.add_stream(std::move(result->read), [&worker = *worker](std::string_view bytes) {
        if (bytes.empty()) {
          worker.ended = true;
          return;
        }
        worker.reader.feed(bytes, [&](const nlohmann::json& line, std::string& reason) {
          if (worker.line) {
            reason = "a second line";
            return false;
          }
          worker.line = line;
          return true;
        });
      });
      running.push_back(std::move(worker));
    }
    if (running.empty()) continue;

    // Woken twice a second at least, so the progress line's clock moves.
    auto ready = loop.wait({.timeout_ms = 500});
    if (!ready.ok()) {
      // The workers were ended with the wait: what they were running is lost,
      // and the batch with it.
      end_workers();
      return {std::move(lines), std::nullopt, std::nullopt, std::string(ready.error().message())};
    }
    if (*ready == 0) {
      progress.refresh();
      continue;
    }
    loop.read_ready();
    for (std::size_t i = running.size(); i-- > 0;) {
      Worker& worker = *running[i];
      if (!worker.ended) continue;
      const auto end = loop.reap(worker.pid);
      std::optional<std::string> fault;
      if (!end.ok()) fault = std::string(end.error().message());
      else if (!end->exited) fault = "the worker process ended by signal " + std::to_string(end->signal);
      else if (end->status != 0) fault = "the worker process ended with status " + std::to_string(end->status);
      else if (!worker.reader.finish() || worker.reader.violation())
        fault = "the worker's result: " + *worker.reader.violation();
      else if (!worker.line) fault = "the worker process ended without a result";
      else fault = nonce_line_fault(*worker.line, worker.nonce, worker.seed_hex);
      finish(worker.nonce, worker.attempt,
             fault ? host_failure_line(header, worker.nonce, worker.seed_hex, *fault) : std::move(*worker.line));
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      end_strays();
    }
  }
  restore_default_interrupts();
  return {std::move(lines), std::nullopt, write_failure, std::nullopt};
}

}  // namespace vorn::host
