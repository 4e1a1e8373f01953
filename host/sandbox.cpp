#include "host/sandbox.h"

#include <fcntl.h>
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

namespace vorn::host {
namespace {

Error refused(const std::string& what) {
  return Error("the sandbox cannot be made: " + what + ": " + std::strerror(errno) +
               " (the kernel may not allow unprivileged user namespaces or their mounts)");
}

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The current user stays itself inside the new user namespace.
Outcome<void> map_identity(uid_t uid, gid_t gid) {
  if (!write_file("/proc/self/setgroups", "deny")) return fail(refused("cannot deny setgroups"));
  if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"))
    return fail(refused("cannot map the user"));
  if (!write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
    return fail(refused("cannot map the group"));
  return {};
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

}  // namespace

Outcome<void> enter_sandbox() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0)
    return fail(refused("cannot make the namespaces"));
  VORN_TRY(map_identity(uid, gid));
  const pid_t first = ::fork();
  if (first < 0) return fail(refused("cannot start the sandbox's first process"));
  if (first > 0) {
    int status = 0;
    while (::waitpid(first, &status, 0) < 0)
      if (errno != EINTR) ::_exit(127);
    end_like(status);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::setenv("TMPDIR", "/tmp", 1);
  return {};
}

}  // namespace vorn::host
