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
#include "host/round_line.h"
#include "host/sha256.h"
#include "host/standard_output.h"

namespace vorn::host {
namespace {

// The per-nonce record: the round's report without the bulky parts.
RoundLine nonce_line(std::uint64_t nonce, const RoundHeader& header, const RunReport& report) {
  const CallRecord& call = report.call;
  RoundLine line{.plugin = header.plugin,
                 .nonce = nonce,
                 .seed = header.seed_hex,
                 .track = header.track,
                 .outcome = report.outcome,
                 .error = call.error};
  RoundFigures figures{.outcome_detail = report.outcome_detail,
                       .exit_status = report.exit_status,
                       .signal = report.signal,
                       .exhaustion_signature = report.exhaustion_signature,
                       .fuel_used = round_fuel_used(report),
                       .device_fuel_total = call.device_fuel_total,
                       .device_fuel_signature = call.device_fuel_signature,
                       .outside_launches = call.outside_launches,
                       .device_memory_peak = call.device_memory_peak,
                       .solutions_saved = call.solutions.size(),
                       .score = round_score(report),
                       .baseline = report.baseline_distance};
  for (const Phase& phase : report.phases) {
    figures.seconds += phase.seconds;
    figures.phases[phase.name] = phase.seconds;
  }
  if (report.host_failure) {
    line.outcome = RoundOutcome::host_failure;
    line.error = "while scoring: " + *report.host_failure;
  }
  // The end of what the plug-in wrote on standard error (a panic's report,
  // say), bounded so that lines stay small.
  constexpr std::size_t kErrorTail = 2048;
  const std::string& error_output = report.plugin_error_output;
  figures.plugin_error_tail =
      error_output.size() > kErrorTail ? error_output.substr(error_output.size() - kErrorTail) : error_output;
  if (const auto call_phase = figures.phases.find("call"); call_phase != figures.phases.end())
    figures.call_seconds = call_phase->second;
  line.figures = std::move(figures);
  return line;
}

RoundLine host_failure_line(const RoundHeader& header, std::uint64_t nonce, const std::string& seed_hex,
                            std::string_view message) {
  return {.plugin = header.plugin,
          .nonce = nonce,
          .seed = seed_hex,
          .track = header.track,
          .outcome = RoundOutcome::host_failure,
          .error = std::string(message)};
}

constexpr int kWorkerResultFd = 3;

// What a deterministic plug-in must repeat when its round runs again, beyond
// the line's own outcome, fuel and exhaustion signature: the counters after
// the call, the device-side fuel and signature, and the solutions saved.
ReplayRecord replay_record(const RunReport& report) {
  std::string solutions;
  for (const std::string& text : report.call.solutions) solutions += std::to_string(text.size()) + ":" + text;
  return {
      .counters = report.call.after ? snapshot_to_json(*report.call.after) : nlohmann::json(),
      .device_fuel_total = report.call.device_fuel_total,
      .device_fuel_signature = report.call.device_fuel_signature,
      .solutions_sha256 = to_hex(sha256({reinterpret_cast<const std::uint8_t*>(solutions.data()), solutions.size()}))};
}

template <class T>
std::string shown(const std::optional<T>& value) {
  return value ? nlohmann::json(*value).dump() : "null";
}

// The first run's line with what the second run did differently.
RoundLine verified_line(RoundLine first, const RoundLine& second) {
  std::vector<std::string> differences;
  if (second.outcome == RoundOutcome::host_failure && first.outcome != RoundOutcome::host_failure) {
    differences.push_back("the second run: host failure: " + second.error.value_or(""));
  } else {
    const RoundFigures none;
    const RoundFigures& a = first.figures ? *first.figures : none;
    const RoundFigures& b = second.figures ? *second.figures : none;
    const auto compare = [&](std::string_view key, const auto& x, const auto& y) {
      if (x != y) differences.push_back(std::string(key) + ": " + shown(x) + " then " + shown(y));
    };
    if (first.outcome != second.outcome)
      differences.push_back("outcome: " + nlohmann::json(first.outcome).dump() + " then " +
                            nlohmann::json(second.outcome).dump());
    compare("exhaustion_signature", a.exhaustion_signature, b.exhaustion_signature);
    compare("fuel_used", a.fuel_used, b.fuel_used);
    compare("solutions_saved", first.figures ? std::optional(a.solutions_saved) : std::nullopt,
            second.figures ? std::optional(b.solutions_saved) : std::nullopt);
    const ReplayRecord no_replay;
    const ReplayRecord& x = first.replay ? *first.replay : no_replay;
    const ReplayRecord& y = second.replay ? *second.replay : no_replay;
    for (const CounterInfo& counter : kCounters) {
      const std::string name(counter.name);
      const nlohmann::json p = x.counters.is_object() ? x.counters.value(name, nlohmann::json()) : nlohmann::json();
      const nlohmann::json q = y.counters.is_object() ? y.counters.value(name, nlohmann::json()) : nlohmann::json();
      if (p != q) differences.push_back(name + ": " + p.dump() + " then " + q.dump());
    }
    compare("device_fuel_total", x.device_fuel_total, y.device_fuel_total);
    compare("device_fuel_signature", x.device_fuel_signature, y.device_fuel_signature);
    if (x.solutions_sha256 != y.solutions_sha256) differences.push_back("the solutions differ");
  }
  first.replay.reset();
  first.differences = std::move(differences);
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
  RoundLine line = report.ok() ? nonce_line(nonce, header, *report)
                               : host_failure_line(header, nonce, header.seed_hex, report.error().message());
  // --runs: the round again, the median call time kept (the first run's line
  // otherwise: a deterministic plug-in repeats the rest).
  if (report.ok() && options.runs > 1 && line.figures->call_seconds) {
    std::vector<double> calls{*line.figures->call_seconds};
    for (unsigned run = 1; run < options.runs; ++run) {
      auto again = run_round(round);
      if (again.ok() && again->interrupted_by) return 128 + *again->interrupted_by;
      if (!again.ok()) break;
      const std::optional<double> other = nonce_line(nonce, header, *again).figures->call_seconds;
      if (!other) break;
      calls.push_back(*other);
    }
    std::sort(calls.begin(), calls.end());
    const std::size_t n = calls.size();
    line.figures->call_seconds = n % 2 ? calls[n / 2] : (calls[n / 2 - 1] + calls[n / 2]) / 2;
  }
  if (report.ok() && options.verify) line.replay = replay_record(*report);
  FrameWriter(kWorkerResultFd).write(line);
  return 0;
}

}  // namespace

Outcome<RoundLine> worker_line(const nlohmann::json& line, std::uint64_t nonce, std::string_view seed_hex) {
  VORN_TRY_ASSIGN(RoundLine typed, read_round_line(line, LineSource::worker));
  if (typed.nonce != nonce) return fail(Error("the line is for another nonce"));
  if (typed.seed != seed_hex) return fail(Error("the line is for another seed"));
  return typed;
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

std::size_t rounds_that_differed(const std::vector<RoundLine>& lines) {
  return std::size_t(std::count_if(lines.begin(), lines.end(), [](const RoundLine& line) {
    return line.differences && !line.differences->empty();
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
  std::map<std::uint64_t, RoundLine> finished;
  std::vector<RoundLine> lines;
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
  std::map<std::uint64_t, RoundLine> first_runs;
  std::optional<std::string> write_failure;  // a line that could not be written ends the batch
  const unsigned attempts = options.verify ? 2 : 1;
  const auto print_line = [&](const RoundLine& line) {
    errno = 0;
    progress.print(stdout, nlohmann::json(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    if (auto written = standard_output_state(errno); !written.ok() && !write_failure)
      write_failure = std::string(written.error().message());
  };
  auto finish = [&](std::uint64_t nonce, unsigned attempt, RoundLine line) {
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
    line.made_by = options.identity;
    line.made_by["batch_nonces"] = options.nonces;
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
      Outcome<RoundLine> line = fault ? fail(Error(*fault)) : worker_line(*worker.line, worker.nonce, worker.seed_hex);
      finish(worker.nonce, worker.attempt,
             line.ok() ? std::move(line).value()
                       : host_failure_line(header, worker.nonce, worker.seed_hex, line.error().message()));
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      end_strays();
    }
  }
  restore_default_interrupts();
  return {std::move(lines), std::nullopt, write_failure, std::nullopt};
}

}  // namespace vorn::host
