#include "host/isolation.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/child_loop.h"
#include "host/event_frames.h"
#include "host/round_cgroup.h"
#include "host/sandbox.h"

namespace vorn::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChildEventsFd = 3;
constexpr int kChildAsksFd = 4;
constexpr int kChildAnswersFd = 5;
constexpr std::size_t kTailBytes = 256;
// Clocks of parent and child are the same; the slack covers their rounding.
constexpr double kClockSlackSeconds = 1e-3;
// How long the channels are still read once the child has ended and its group
// was killed: a straggler that left the group cannot hold the round longer.
constexpr auto kDrainGrace = std::chrono::seconds(2);
// What is still read from each channel once the grace is over: more than a
// socket's buffer holds.
constexpr std::size_t kLastSweepBytes = std::size_t(16) << 20;
// A century: any longer limit is no limit, and would overflow the clock.
constexpr double kLongestTimeoutSeconds = 100.0 * 365 * 24 * 3600;

// Standard output and error of the child, kept up to one bound together.
struct Capture {
  ChildEnd& end;
  std::uint64_t limit;

  void take(std::string& kept, const char* bytes, std::size_t size, bool is_output) {
    const std::uint64_t used = end.output.size() + end.error_output.size();
    const std::size_t room = used >= limit ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(limit - used, size));
    kept.append(bytes, room);
    end.output_dropped += size - room;
    if (is_output) {
      end.output_tail.append(bytes, size);
      if (end.output_tail.size() > kTailBytes) end.output_tail.erase(0, end.output_tail.size() - kTailBytes);
    }
  }
};

int milliseconds_until(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

}  // namespace

Outcome<ChildEnd> run_isolated(const std::function<void(const EventSink&)>& body, CallRecord& record,
                               const IsolationLimits& limits, const std::function<void(const CallRecord&)>& on_record) {
  VORN_TRY_ASSIGN(Channel events, make_channel(true));
  VORN_TRY_ASSIGN(Channel output, make_channel(true));
  VORN_TRY_ASSIGN(Channel errors, make_channel(true));
  // The sandbox's handshake (sandbox.h): the child asks, the host answers.
  VORN_TRY_ASSIGN(Channel asks, make_channel());
  VORN_TRY_ASSIGN(Channel answers, make_channel());
  const Inherited kept[] = {{output.write.get(), 1},
                            {errors.write.get(), 2},
                            {events.write.get(), kChildEventsFd},
                            {asks.write.get(), kChildAsksFd},
                            {answers.read.get(), kChildAnswersFd}};
  std::fflush(nullptr);
  // Whatever the round starts stays below the host, wherever it moves, and
  // in the round's cgroup where there is one.
  become_subreaper();
  const RoundCgroup cgroup = RoundCgroup::make(limits.max_processes);
  if (limits.max_processes && !cgroup.limits_processes())
    return fail(
        Error("--max-processes needs a cgroup v2 subtree with the pids controller that the host may write; "
              "there is none here"));
  // Before the fork: nothing the child times can start earlier.
  const Clock::time_point forked = Clock::now();
  VORN_TRY_ASSIGN(
      const pid_t pid, spawn({std::span(kept, limits.sandbox ? 5 : 3), true}, [&body, &limits, &cgroup] {
        FrameWriter writer(kChildEventsFd);
        const EventSink sink = [&writer](const nlohmann::json& event) { writer.write(event); };
        if (!cgroup.enter()) {
          sink(host_failure_event(std::string("cannot move into the round's cgroup: ") + std::strerror(errno)));
          return 0;
        }
        if (limits.sandbox) {
          if (auto entered = enter_sandbox({kChildAsksFd, kChildAnswersFd}); !entered.ok()) {
            sink(host_failure_event(entered.error().message()));
            return 0;
          }
        }
        body(sink);
        std::fflush(nullptr);
        // The parent's exit handlers and buffers are not the child's to run.
        return 0;
      }));
  events.write.reset();
  output.write.reset();
  errors.write.reset();
  asks.write.reset();
  answers.read.reset();
  if (limits.sandbox) {
    const double wait = limits.timeout_seconds > 0 ? std::min(limits.timeout_seconds, 3600.0) : 3600.0;
    answer_sandbox_handshake(pid, asks.read.get(), answers.write.get(), static_cast<int>(wait * 1000));
  }
  asks.read.reset();
  answers.write.reset();

  ChildEnd end;
  Capture capture{end, limits.max_output};
  FrameReader reader;
  const UniqueFd watch = watch_process(pid);
  const std::optional<Clock::time_point> deadline =
      limits.timeout_seconds > 0
          ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                             std::min(limits.timeout_seconds, kLongestTimeoutSeconds))))
          : std::nullopt;
  std::optional<Clock::time_point> drain_until;  // set once the child has ended
  bool group_killed = false;
  const auto stop = [&](RoundStop why) {
    if (end.stop == RoundStop::none) end.stop = why;
    if (!group_killed) ::kill(-pid, SIGKILL);
    group_killed = true;
  };
  std::uint64_t solution_bytes = 0;
  const auto since_fork = [&] { return std::chrono::duration<double>(Clock::now() - forked).count(); };
  const FrameReader::Handler on_event = [&](const nlohmann::json& event, std::string& reason) {
    const std::size_t saved = record.solutions.size();
    const double now = since_fork();
    // No step of the child takes longer than the parent has watched it.
    if (event.is_object() && event.value("event", "") == "phase" && event.contains("seconds") &&
        event["seconds"].is_number() && event["seconds"].get<double>() > now + kClockSlackSeconds) {
      reason = "a phase longer than the round has run";
      return false;
    }
    if (!apply_event(record, event, reason)) return false;
    if (on_record) on_record(record);
    if (record.loading && !end.times.loading) end.times.loading = now;
    if (record.before && !end.times.call_began) end.times.call_began = now;
    if ((record.returned || record.thrown || record.malformed_error) && !end.times.call_ended)
      end.times.call_ended = now;
    if (record.solutions.size() == saved) return true;
    solution_bytes += record.solutions.back().size();
    if (record.solutions.size() > limits.max_solutions || solution_bytes > limits.max_solution_bytes) {
      record.solutions.pop_back();
      reason = record.solutions.size() >= limits.max_solutions
                   ? "more than " + std::to_string(limits.max_solutions) + " solutions"
                   : "solution texts of more than " + std::to_string(limits.max_solution_bytes) + " bytes";
      stop(RoundStop::too_many_solutions);
      return false;
    }
    return true;
  };

  ChildLoop loop;
  loop.add_child(pid, {SIGKILL, true});
  loop.add_stream(std::move(events.read), [&](std::string_view bytes) {
    if (bytes.empty()) {
      if (end.stop == RoundStop::none && !reader.finish()) end.violation = reader.violation();
      return;
    }
    // Once the round is stopped, whatever else arrives is not looked at.
    if (end.stop == RoundStop::none && !reader.feed(bytes, on_event)) {
      end.violation = reader.violation();
      stop(end.stop == RoundStop::none ? RoundStop::protocol_violation : end.stop);
    }
  });
  loop.add_stream(std::move(output.read),
                  [&](std::string_view bytes) { capture.take(end.output, bytes.data(), bytes.size(), true); });
  loop.add_stream(std::move(errors.read),
                  [&](std::string_view bytes) { capture.take(end.error_output, bytes.data(), bytes.size(), false); });
  // Whatever the round left behind, once the child has ended or the wait failed.
  const auto end_round = [&] {
    ::kill(-pid, SIGKILL);
    group_killed = true;
    cgroup.kill_all();
    const pid_t round[] = {pid};
    end_descendants({}, round);
  };
  for (;;) {
    if (drain_until && !loop.streams_open()) break;
    if (drain_until && Clock::now() >= *drain_until) {
      // The grace bounds the wait for stragglers, not the reading of what the
      // child wrote before it ended: a host slowed down by the machine's load
      // still reads all of that (a straggler still writing gets a bounded share).
      loop.sweep(kLastSweepBytes);
      break;
    }

    ChildLoop::Wait wait;
    if (!drain_until && watch.valid()) wait.also = watch.get();
    wait.interrupt = end.stop != RoundStop::interrupted;
    if (drain_until) wait.timeout_ms = milliseconds_until(*drain_until);
    else if (!watch.valid()) wait.timeout_ms = 20;  // no process descriptor: look again soon
    if (deadline && end.stop == RoundStop::none)
      wait.timeout_ms = wait.timeout_ms < 0 ? milliseconds_until(*deadline)
                                            : std::min(wait.timeout_ms, milliseconds_until(*deadline));
    if (auto waited = loop.wait(wait); !waited.ok()) {
      end_round();
      return fail(std::move(waited).error());
    }

    if (const auto signal = interrupt_signal(); signal && end.stop != RoundStop::interrupted) {
      end.interrupt_signal = *signal;
      end.stop = RoundStop::none;  // an interruption outranks any other reason
      stop(RoundStop::interrupted);
    }
    if (deadline && Clock::now() >= *deadline && !drain_until) stop(RoundStop::timed_out);

    loop.read_ready();
    if (!drain_until && has_ended(pid)) {
      end.times.ended = since_fork();
      // The child is a zombie until reaped: end whatever it left behind (its
      // orphans are the host's now, whatever their session or group), then
      // read what is left in the channels.
      end_round();
      drain_until = Clock::now() + kDrainGrace;
    }
  }
  VORN_TRY_ASSIGN(end.wait, loop.reap(pid));
  return end;
}

std::optional<std::uint64_t> signature_in_output(std::string_view output) {
  constexpr std::string_view kPrefix = "Runtime signature: ";
  const std::size_t at = output.rfind(kPrefix);
  if (at == std::string_view::npos || (at > 0 && output[at - 1] != '\n')) return std::nullopt;
  const std::string_view digits = output.substr(at + kPrefix.size());
  std::uint64_t value = 0;
  const auto [stop, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (status != std::errc() || stop == digits.data() || (stop != digits.data() + digits.size() && *stop != '\n'))
    return std::nullopt;
  return value;
}

}  // namespace vorn::host
