#include "host/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vorn::host {
namespace {

Error system_error(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// In the child, between fork and the body: only async-signal-safe calls.
void arrange_descriptors(std::span<const Inherited> descriptors) {
  int above = 2;
  for (const Inherited& d : descriptors) above = std::max({above, d.parent_fd, d.child_fd});
  // Out of the way first, so that no target overwrites a source not yet moved.
  int moved[16];
  const std::size_t count = std::min<std::size_t>(descriptors.size(), std::size(moved));
  for (std::size_t i = 0; i < count; ++i) moved[i] = ::fcntl(descriptors[i].parent_fd, F_DUPFD_CLOEXEC, above + 1);
  int highest = 2;
  for (std::size_t i = 0; i < count; ++i) {
    ::dup2(moved[i], descriptors[i].child_fd);  // the copy does not close on exec
    highest = std::max(highest, descriptors[i].child_fd);
  }
  const auto given = [&](int fd) {
    return std::any_of(descriptors.begin(), descriptors.begin() + static_cast<std::ptrdiff_t>(count),
                       [fd](const Inherited& d) { return d.child_fd == fd; });
  };
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd)
    if (!given(fd) && null >= 0) ::dup2(null, fd);
  for (int fd = 3; fd <= highest; ++fd)
    if (!given(fd)) ::close(fd);
  ::close_range(static_cast<unsigned>(highest) + 1, ~0U, 0);
}

int interrupt_pipe[2] = {-1, -1};
pid_t interrupt_owner = 0;
volatile sig_atomic_t interrupt_number = 0;

void on_interrupt(int signal) {
  interrupt_number = signal;
  const int saved = errno;
  if (interrupt_pipe[1] >= 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(interrupt_pipe[1], "!", 1);
  }
  errno = saved;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Outcome<Channel> make_channel(bool nonblocking_read) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return fail(system_error("cannot make a channel to a child"));
  Channel channel{UniqueFd(ends[0]), UniqueFd(ends[1])};
  ::shutdown(ends[0], SHUT_WR);
  ::shutdown(ends[1], SHUT_RD);
  if (nonblocking_read && ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK) != 0)
    return fail(system_error("cannot make a channel non-blocking"));
  return channel;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

long read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

Outcome<pid_t> spawn(const SpawnOptions& options, const std::function<int()>& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(system_error("cannot fork a process"));
  if (pid > 0) {
    // Also here, so that the group exists before the parent signals it.
    if (options.own_process_group) ::setpgid(pid, pid);
    return pid;
  }
  for (int signal : {SIGINT, SIGTERM, SIGPIPE}) ::signal(signal, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.own_process_group) ::setpgid(0, 0);
  if (options.end_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the request
  }
  arrange_descriptors(options.descriptors);
  interrupt_pipe[0] = interrupt_pipe[1] = -1;
  interrupt_number = 0;
  ::_exit(body());
}

WaitStatus decode_wait_status(int raw) {
  WaitStatus end;
  end.exited = WIFEXITED(raw);
  end.status = end.exited ? WEXITSTATUS(raw) : 0;
  end.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  return end;
}

Outcome<WaitStatus> reap(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0)
    if (errno != EINTR) return fail(system_error("cannot wait for a child process"));
  return decode_wait_status(raw);
}

bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

UniqueFd watch_process(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return UniqueFd();
#endif
}

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

namespace {

struct ProcessEntry {
  pid_t pid;
  pid_t parent;
  bool zombie;
};

// Every process /proc shows, with its parent and whether it is a zombie.
std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return table;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    const auto [end, status] = std::from_chars(name, name + std::strlen(name), pid);
    if (status != std::errc() || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    char text[512];
    const long got = read_some(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) continue;
    text[got] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, ')' included.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) continue;
    table.push_back({pid, parent, state == 'Z' || state == 'X'});
  }
  ::closedir(proc);
  return table;
}

bool listed(std::span<const pid_t> pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

}  // namespace

void end_descendants(std::span<const pid_t> spared, std::span<const pid_t> unreaped) {
  const pid_t self = ::getpid();
  // Each pass kills whatever lives below this process; what a killed process
  // forked meanwhile is found by the next. A process the kernel holds in an
  // uninterruptible wait cannot be waited for forever.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int pass = 0;; ++pass) {
    const std::vector<ProcessEntry> table = process_table();
    std::vector<pid_t> below{self};
    bool living = false;
    bool reaped = false;
    for (std::size_t next = 0; next < below.size(); ++next)
      for (const ProcessEntry& entry : table) {
        if (entry.parent != below[next] || entry.pid == self) continue;
        if (below[next] == self && listed(spared, entry.pid)) continue;
        below.push_back(entry.pid);
        if (entry.zombie) {
          if (entry.parent == self && !listed(unreaped, entry.pid)) {
            ::waitpid(entry.pid, nullptr, WNOHANG);
            reaped = true;
          }
        } else if (::kill(entry.pid, SIGKILL) == 0) {
          living = true;
        }
      }
    if (!living && !reaped) break;
    if (std::chrono::steady_clock::now() > give_up) break;
    if (!living) continue;
    // Let the killed ones end before looking again.
    ::usleep(pass < 10 ? 100 : 1000);
  }
}

void install_interrupt_handlers() {
  if (interrupt_owner != ::getpid()) {
    // A forked process has its own pipe: the parent's is not its to write.
    interrupt_owner = ::getpid();
    if (::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) interrupt_pipe[0] = interrupt_pipe[1] = -1;
    interrupt_number = 0;
  }
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

void restore_default_interrupts() {
  for (int signal : {SIGINT, SIGTERM}) ::signal(signal, SIG_DFL);
}

int interrupt_fd() { return interrupt_pipe[0]; }

std::optional<int> interrupt_signal() {
  if (interrupt_number == 0) return std::nullopt;
  return static_cast<int>(interrupt_number);
}

}  // namespace vorn::host
