#pragma once
// Child-process plumbing shared by the round's isolation and the bench
// workers: owning descriptors, channels, whole writes, spawning a child that
// keeps only the descriptors it is given, reaping, and the host's own
// reaction to SIGINT and SIGTERM.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/error_object.h"

namespace vorn::host {

// A file descriptor, closed by its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A one-way byte stream from a child to its parent. It is a connected pair
// of local sockets, not a pipe: a pipe's end can be opened again through
// /proc/PID/fd by any process allowed to look there (a plug-in running as
// root, say), a socket cannot, so no one but the holder of the write end
// can add bytes to the stream.
struct Channel {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close on exec; the read end does not block when `nonblocking_read`.
// Errors: the system refused.
Outcome<Channel> make_channel(bool nonblocking_read = false);

// Writes every byte, retrying interrupted and partial writes. False when the
// descriptor refused (the reader is gone).
bool write_all(int fd, std::string_view bytes);

// Reads what is there (without waiting on a non-blocking descriptor); 0 at
// the end of the stream, -1 when nothing is waiting or on an error.
long read_some(int fd, char* buffer, std::size_t size);

// A descriptor of the parent that the child gets under a given number.
struct Inherited {
  int parent_fd;
  int child_fd;
};

struct SpawnOptions {
  std::span<const Inherited> descriptors;  // everything else is closed in the child
  bool own_process_group = false;          // the child leads a new group (pgid = its pid)
  bool end_with_parent = true;             // SIGKILL when the parent dies, however it dies
};

// Forks; the child resets SIGINT, SIGTERM and SIGPIPE to their defaults,
// optionally arranges to be killed with its parent,
// keeps only `descriptors` (0, 1 and 2 are /dev/null unless given), runs
// `body` and ends with its value through _exit. Errors: fork failed.
Outcome<pid_t> spawn(const SpawnOptions& options, const std::function<int()>& body);

// How a child ended.
struct WaitStatus {
  bool exited = false;  // through exit; otherwise killed by `signal`
  int status = 0;
  int signal = 0;
};
WaitStatus decode_wait_status(int raw);

// Waits for `pid` and reaps it. Errors: the system refused.
Outcome<WaitStatus> reap(pid_t pid);

// True once `pid` has ended; it stays a zombie (its process group can still
// be signalled safely) until reaped.
bool has_ended(pid_t pid);

// A descriptor that becomes readable when `pid` ends, or an invalid one
// where the kernel has none (callers then poll has_ended).
UniqueFd watch_process(pid_t pid);

// Makes this process the reaper of its descendants' orphans: a process that
// leaves its session and group, or whose parent ended, is reparented here
// instead of to init, so it stays within the host's reach.
void become_subreaper();

// Kills every process that descends from this one, except the children in
// `spared` and everything below them, and keeps at it until none is left
// (a process forking as fast as it can included). Reaps the ones that were
// its own children, except those in `unreaped`, whose status the caller
// still wants.
void end_descendants(std::span<const pid_t> spared, std::span<const pid_t> unreaped);

// While the host has children to end, SIGINT and SIGTERM set a flag and wake
// its waits instead of ending it at once, so that the children are ended
// first. A forked worker installs its own; once no child is left, the default
// reaction (the end of the process) is restored.
void install_interrupt_handlers();
void restore_default_interrupts();
// Readable once a signal arrived; -1 before the handlers are installed.
int interrupt_fd();
// The signal that arrived, if any.
std::optional<int> interrupt_signal();

}  // namespace vorn::host
