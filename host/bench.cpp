#include "host/bench.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <vector>

#include "host/bench_summary.h"
#include "host/progress_bar.h"
#include "host/sha256.h"

namespace vorn::host {
namespace {

// The per-nonce record: the round's report without the bulky parts.
nlohmann::json nonce_line(std::uint64_t nonce, const RoundHeader& header, const RunReport& report) {
  nlohmann::json full = report_to_json(header, report);
  double seconds = 0;
  for (const Phase& phase : report.phases) seconds += phase.seconds;
  nlohmann::json line = {{"nonce", nonce}};
  for (const char* key : {"seed", "track", "outcome", "error", "exit_status", "signal", "exhaustion_signature",
                          "fuel_used", "device_memory_peak", "solutions_saved", "score", "baseline"})
    line[key] = full[key];
  line["seconds"] = seconds;
  line["phases"] = full["phases"];
  return line;
}

nlohmann::json host_failure_line(std::uint64_t nonce, const std::string& seed_hex, std::string_view message) {
  return {{"nonce", nonce}, {"seed", seed_hex}, {"outcome", "host failure"}, {"error", message}};
}

struct Worker {
  std::uint64_t nonce;
  std::string seed_hex;
  pid_t pid;
  int fd;
  std::string text;
};

[[noreturn]] void run_worker(const PluginLibrary& plugin, const BenchOptions& options, std::uint64_t nonce, int fd) {
  RunOptions round = options.round;
  round.call.seed = nonce_seed(options.round.call.seed, nonce);
  RoundHeader header = options.header;
  header.seed_hex = to_hex(round.call.seed);
  auto report = run_round(plugin, round);
  const nlohmann::json line =
      report.ok() ? nonce_line(nonce, header, *report) : host_failure_line(nonce, header.seed_hex, report.error().message());
  const std::string text = line.dump() + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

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

int run_bench(const PluginLibrary& plugin, const BenchOptions& options, std::ostream& out) {
  const NonceRange range = shard_range(options.nonces, options.shard);
  std::map<std::uint64_t, nlohmann::json> finished;
  std::vector<nlohmann::json> lines;
  std::uint64_t next_to_start = range.first;
  std::uint64_t next_to_print = range.first;
  std::vector<Worker> running;
  bool any_host_failure = false;
  ProgressBar progress(range.last - range.first);

  auto finish = [&](std::uint64_t nonce, nlohmann::json line) {
    if (line.value("outcome", std::string()) == "host failure") any_host_failure = true;
    finished.emplace(nonce, std::move(line));
    progress.advance();
    for (auto it = finished.find(next_to_print); it != finished.end(); it = finished.find(next_to_print)) {
      out << it->second.dump() << "\n" << std::flush;
      lines.push_back(std::move(it->second));
      finished.erase(it);
      ++next_to_print;
    }
  };

  while (next_to_print < range.last) {
    while (running.size() < options.jobs && next_to_start < range.last) {
      const std::uint64_t nonce = next_to_start++;
      const std::string seed_hex = to_hex(nonce_seed(options.round.call.seed, nonce));
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        finish(nonce, host_failure_line(nonce, seed_hex, std::string("cannot make a pipe: ") + std::strerror(errno)));
        continue;
      }
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ends[0]);
        run_worker(plugin, options, nonce, ends[1]);
      }
      ::close(ends[1]);
      if (pid < 0) {
        ::close(ends[0]);
        finish(nonce, host_failure_line(nonce, seed_hex, std::string("cannot fork a worker: ") + std::strerror(errno)));
        continue;
      }
      running.push_back({nonce, seed_hex, pid, ends[0], {}});
    }
    if (running.empty()) continue;

    std::vector<pollfd> fds;
    for (const Worker& worker : running) fds.push_back({worker.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (std::size_t i = fds.size(); i-- > 0;) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Worker& worker = running[i];
      char buffer[1 << 16];
      const ssize_t got = ::read(worker.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        worker.text.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      ::close(worker.fd);
      int status = 0;
      while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
      }
      auto line = nlohmann::json::parse(worker.text, nullptr, false);
      if (line.is_discarded() || !line.is_object())
        line = host_failure_line(worker.nonce, worker.seed_hex, "the worker process ended without a result");
      finish(worker.nonce, std::move(line));
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  progress.finish();
  write_bench_summary(std::cerr, lines);
  return any_host_failure ? 2 : 0;
}

}  // namespace vorn::host
