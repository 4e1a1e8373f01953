#include "host/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/child_process.h"

namespace vorn::host {
namespace {

Error refused(const std::string& what) {
  return Error("the sandbox cannot be made: " + what + ": " + std::strerror(errno) +
               " (the kernel may not allow unprivileged user namespaces or their mounts)");
}

bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return written;
}

// Mount points, from /proc/self/mountinfo (field 5), with their octal escapes undone.
std::vector<std::string> mount_points() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::string decoded;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    points.push_back(decoded);
  }
  return points;
}

// A read-only remount must keep the flags the mount already has: inside a
// user namespace they are locked.
unsigned long kept_flags(const std::string& point) {
  struct statvfs info {};
  if (::statvfs(point.c_str(), &info) != 0) return 0;
  unsigned long flags = 0;
  if (info.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (info.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (info.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (info.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (info.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (info.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  return flags;
}

}  // namespace

Outcome<void> confine_files() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail(refused("cannot make / private"));
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return fail(refused("cannot mount a /proc of its own"));
  for (const std::string& point : mount_points()) {
    if (point == "/proc" || point.starts_with("/proc/")) continue;
    const unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | kept_flags(point);
    // Only / must succeed: the others are kernel file systems or already read-only.
    if (::mount(nullptr, point.c_str(), nullptr, flags, nullptr) != 0 && point == "/")
      return fail(refused("cannot make / read-only"));
  }
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=1777") != 0)
    return fail(refused("cannot mount a private /tmp"));
  return {};
}

namespace {

// Ends the way `status` says the sandbox's first process ended.
[[noreturn]] void end_like(int status) {
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// PID 1 of the sandbox: reaps every orphan, and once `worker` ends, sends its
// raw wait status out (init cannot end by a signal of its own) and exits,
// which ends whatever is left in the namespace.
[[noreturn]] void run_init(pid_t worker, int status_out) {
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) ::_exit(127);
    if (ended != worker) continue;
    [[maybe_unused]] const ssize_t sent = ::write(status_out, &status, sizeof status);
    ::_exit(0);
  }
}

}  // namespace

Outcome<void> enter_sandbox(const SandboxHandshake& handshake) {
  // Only a dumpable process's maps can be written by its unprivileged parent.
  ::prctl(PR_SET_DUMPABLE, 1);
  const bool unshared = ::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) == 0;
  const int unshare_error = errno;
  if (unshared) {
    [[maybe_unused]] const ssize_t asked = ::write(handshake.to_parent, "?", 1);
  }
  ::close(handshake.to_parent);
  std::string answer;
  char buffer[256];
  for (ssize_t got; unshared && (got = ::read(handshake.from_parent, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(handshake.from_parent);
  ::prctl(PR_SET_DUMPABLE, 0);
  if (!unshared) {
    errno = unshare_error;
    return fail(refused("cannot make the namespaces"));
  }
  if (!answer.empty()) return fail(Error("the sandbox cannot be made: " + answer));

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail(refused("cannot make the sandbox's status channel"));
  const pid_t init = ::fork();
  if (init < 0) return fail(refused("cannot start the sandbox's init"));
  if (init > 0) {
    ::close(status_pipe[1]);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0)
      if (errno != EINTR) ::_exit(127);
    int worker_status = 0;
    if (::read(status_pipe[0], &worker_status, sizeof worker_status) == sizeof worker_status) end_like(worker_status);
    end_like(status);  // init itself was killed
  }
  ::close(status_pipe[0]);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const pid_t worker = ::fork();
  if (worker < 0) ::_exit(127);
  if (worker > 0) run_init(worker, status_pipe[1]);
  ::close(status_pipe[1]);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setenv("TMPDIR", "/tmp", 1);
  return {};
}

bool answer_sandbox_handshake(pid_t child, int from_child, int to_child, int timeout_ms) {
  pollfd asked{from_child, POLLIN, 0};
  char byte = 0;
  if (::poll(&asked, 1, timeout_ms) <= 0 || ::read(from_child, &byte, 1) != 1) return false;
  const std::string proc = "/proc/" + std::to_string(child) + "/";
  std::string failure;
  const auto write_map = [&](const char* name, const std::string& text) {
    if (failure.empty() && !write_file(proc + name, text))
      failure = std::string("cannot write the sandbox's ") + name + ": " + std::strerror(errno) +
                " (the kernel may not allow unprivileged user namespaces)";
  };
  if (::geteuid() == 0) {
    write_map("uid_map", "0 0 4294967295\n");
    write_map("gid_map", "0 0 4294967295\n");
  } else {
    write_map("setgroups", "deny");
    write_map("uid_map", std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n");
    write_map("gid_map", std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n");
  }
  write_all(to_child, failure);
  return true;
}

}  // namespace vorn::host
