#include "host/child_loop.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace vorn::host {

void ChildLoop::add_child(pid_t pid, Ending ending) { children_.push_back({pid, ending}); }

void ChildLoop::add_stream(UniqueFd stream, OnBytes on_bytes) {
  streams_.push_back({std::move(stream), std::move(on_bytes)});
}

long ChildLoop::read_once(Stream& stream) {
  char buffer[1 << 16];
  const long got = read_some(stream.fd.get(), buffer, sizeof buffer);
  if (got < 0) return got;
  if (got == 0) {
    stream.fd.reset();
    stream.on_bytes({});
    return got;
  }
  stream.on_bytes({buffer, static_cast<std::size_t>(got)});
  return got;
}

void ChildLoop::forget_ended_streams() {
  std::erase_if(streams_, [](const Stream& stream) { return !stream.fd.valid(); });
}

Outcome<std::size_t> ChildLoop::wait(const Wait& how) {
  std::vector<pollfd> fds;
  for (const Stream& stream : streams_) fds.push_back({stream.fd.get(), POLLIN, 0});
  if (how.also >= 0) fds.push_back({how.also, POLLIN, 0});
  if (how.interrupt && interrupt_fd() >= 0) fds.push_back({interrupt_fd(), POLLIN, 0});
  const int ready = ::poll(fds.data(), fds.size(), how.timeout_ms);
  if (ready < 0 && errno != EINTR) {
    const std::string reason = std::strerror(errno);
    end_all();
    return fail(Error("cannot wait for the child processes: " + reason));
  }
  for (std::size_t i = 0; i < streams_.size(); ++i)
    streams_[i].ready = ready > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return std::size_t(std::max(ready, 0));
}

void ChildLoop::read_ready() {
  // A handler may stop a child; none adds a stream, so the indexes hold.
  for (Stream& stream : streams_)
    if (std::exchange(stream.ready, false)) read_once(stream);
  forget_ended_streams();
}

void ChildLoop::sweep(std::size_t limit) {
  for (Stream& stream : streams_)
    for (std::size_t swept = 0; stream.fd.valid() && swept < limit;) {
      const long got = read_once(stream);
      if (got <= 0) break;
      swept += static_cast<std::size_t>(got);
    }
  forget_ended_streams();
}

Outcome<WaitStatus> ChildLoop::reap(pid_t pid) {
  std::erase_if(children_, [pid](const Child& child) { return child.pid == pid; });
  return host::reap(pid);
}

void ChildLoop::end_all() {
  for (const Child& child : children_) ::kill(child.ending.whole_group ? -child.pid : child.pid, child.ending.signal);
  for (const Child& child : children_) (void)host::reap(child.pid);
  children_.clear();
}

}  // namespace vorn::host
