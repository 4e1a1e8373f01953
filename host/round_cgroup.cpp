#include "host/round_cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace vorn::host {
namespace {

// Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo.
std::string unified_mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (root == "/") return point;
  }
  return {};
}

// The host's own cgroup in that hierarchy ("0::/path" in /proc/self/cgroup).
std::string own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return {};
}

bool write_text(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

bool populated(const std::string& path) {
  std::ifstream events(path + "/cgroup.events");
  for (std::string key, value; events >> key >> value;)
    if (key == "populated") return value != "0";
  return false;
}

std::atomic<unsigned> rounds_made{0};

}  // namespace

RoundCgroup RoundCgroup::make(std::optional<std::uint64_t> max_processes) {
  RoundCgroup cgroup;
  const std::string mount = unified_mount();
  const std::string own = own_cgroup();
  if (mount.empty() || own.empty()) return cgroup;
  const std::string path = mount + (own == "/" ? "" : own) + "/vorn-round-" + std::to_string(::getpid()) + "-" +
                           std::to_string(rounds_made.fetch_add(1));
  if (::mkdir(path.c_str(), 0755) != 0) return cgroup;
  // Without cgroup.kill (a kernel before 5.14) it cannot end the round.
  if (::access((path + "/cgroup.kill").c_str(), W_OK) != 0) {
    ::rmdir(path.c_str());
    return cgroup;
  }
  cgroup.path_ = path;
  cgroup.procs_ = path + "/cgroup.procs";
  if (max_processes) cgroup.limits_processes_ = write_text(path + "/pids.max", std::to_string(*max_processes));
  return cgroup;
}

RoundCgroup::RoundCgroup(RoundCgroup&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      procs_(std::exchange(other.procs_, {})),
      limits_processes_(other.limits_processes_) {}

RoundCgroup::~RoundCgroup() {
  if (!active()) return;
  kill_all();
  ::rmdir(path_.c_str());
}

bool RoundCgroup::enter() const {
  if (!active()) return true;
  const int fd = ::open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool moved = ::write(fd, "0", 1) == 1;
  ::close(fd);
  return moved;
}

void RoundCgroup::kill_all() const {
  if (!active() || !populated(path_)) return;
  write_text(path_ + "/cgroup.kill", "1");
  // Processes end asynchronously; one stuck in the kernel cannot be waited for.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (populated(path_) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace vorn::host
