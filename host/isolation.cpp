#include "host/isolation.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace vorn::host {
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Splits complete lines off `pending` and folds each event into the record.
void take_event_lines(std::string& pending, CallRecord& record) {
  std::size_t start = 0;
  for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto event = nlohmann::json::parse(pending.begin() + static_cast<std::ptrdiff_t>(start),
                                             pending.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    if (!event.is_discarded()) apply_event(record, event);
  }
  pending.erase(0, start);
}

[[noreturn]] void run_child(const std::function<void(const EventSink&)>& body, int events_fd, int output_fd) {
  ::dup2(output_fd, STDOUT_FILENO);
  ::close(output_fd);
  const EventSink sink = [events_fd](const nlohmann::json& event) { write_all(events_fd, event.dump() + "\n"); };
  body(sink);
  std::fflush(nullptr);
  // The parent's exit handlers and buffers are not the child's to run.
  ::_exit(0);
}

}  // namespace

Outcome<ChildEnd> run_isolated(const std::function<void(const EventSink&)>& body, CallRecord& record) {
  int events[2];
  int output[2];
  if (::pipe2(events, O_CLOEXEC) != 0) return fail(Error(std::string("cannot make a pipe: ") + std::strerror(errno)));
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(events[0]);
    ::close(events[1]);
    return fail(Error(std::string("cannot make a pipe: ") + std::strerror(errno)));
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {events[0], events[1], output[0], output[1]}) ::close(fd);
    return fail(Error(std::string("cannot fork the call's process: ") + std::strerror(errno)));
  }
  if (pid == 0) {
    ::close(events[0]);
    ::close(output[0]);
    run_child(body, events[1], output[1]);
  }
  ::close(events[1]);
  ::close(output[1]);

  ChildEnd end;
  std::string pending;
  pollfd fds[2] = {{events[0], POLLIN, 0}, {output[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[1 << 16];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(p.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open_fds;
        continue;
      }
      if (p.fd == events[0]) {
        pending.append(buffer, static_cast<std::size_t>(got));
        take_event_lines(pending, record);
      } else {
        end.output.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);

  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return fail(Error(std::string("cannot wait for the call's process: ") + std::strerror(errno)));
  }
  end.exited = WIFEXITED(wait_status);
  end.status = end.exited ? WEXITSTATUS(wait_status) : 0;
  end.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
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
