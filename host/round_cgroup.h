#pragma once
// A cgroup of the round's own, where the cgroup v2 hierarchy is mounted and
// the host's own cgroup can take a child: the round's child moves in before
// anything of the plug-in runs, so every process the round starts is in it
// whatever it does, and `cgroup.kill` ends them all at once, a fork storm
// included. Where the cgroup's pids controller is enabled, `pids.max` bounds
// the round's processes and threads.
#include <cstdint>
#include <optional>
#include <string>

namespace vorn::host {

class RoundCgroup {
 public:
  // An inactive object where no cgroup can be made (no cgroup v2, no
  // permission): the host's other means of ending the round still apply.
  static RoundCgroup make(std::optional<std::uint64_t> max_processes);

  RoundCgroup() = default;
  RoundCgroup(RoundCgroup&& other) noexcept;
  RoundCgroup& operator=(RoundCgroup&&) = delete;
  RoundCgroup(const RoundCgroup&) = delete;
  // Ends whatever is left in it and removes it.
  ~RoundCgroup();

  bool active() const { return !path_.empty(); }
  // Whether pids.max holds the limit asked for.
  bool limits_processes() const { return limits_processes_; }

  // In the child, right after the fork: moves the calling process in. Only
  // async-signal-safe calls. False when the kernel refused.
  bool enter() const;
  // Kills every process in it and waits (boundedly) until it is empty.
  void kill_all() const;

 private:
  std::string path_;
  std::string procs_;  // path_ + "/cgroup.procs", ready before the fork
  bool limits_processes_ = false;
};

}  // namespace vorn::host
