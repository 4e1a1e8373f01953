#include "host/privileges.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

extern char** environ;

namespace vorn::host {
namespace {

Error refused(const std::string& what, int error) { return Error(what + ": " + std::strerror(error)); }

// The processes the round's child descends from, nearest first (those its
// PID namespace shows).
std::vector<pid_t> ancestors() {
  std::vector<pid_t> chain;
  for (pid_t pid = ::getppid(); pid > 1 && chain.size() < 64;) {
    chain.push_back(pid);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* stat = std::fopen(path, "re");
    if (stat == nullptr) break;
    char text[512];
    const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[got] = '\0';
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) break;
    pid = parent;
  }
  return chain;
}

// The filter's test that argument `index`, in its 32 bits, is `value`.
scmp_arg_cmp argument_is(unsigned index, std::uint32_t value) {
  return {index, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, value};
}

struct FilterDeleter {
  void operator()(void* filter) const { seccomp_release(filter); }
};

Outcome<void> install_filter() {
  std::unique_ptr<void, FilterDeleter> filter(seccomp_init(SCMP_ACT_ALLOW));
  if (!filter) return fail(Error("cannot make the seccomp filter"));
  const auto deny = [&](int call, auto... comparisons) {
    return seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(EPERM), call, sizeof...(comparisons), comparisons...);
  };
  int status = 0;
  // The leak check at the end of a sanitized process stops its own threads
  // with ptrace: there ptrace is denied only towards the ancestors (below)
  // and to make the parent a tracer.
  constexpr bool kSanitized =
#if defined(__has_feature) && (__has_feature(address_sanitizer) || __has_feature(leak_sanitizer))
      true;
#else
      false;
#endif
  status |= kSanitized ? deny(SCMP_SYS(ptrace), argument_is(0, PTRACE_TRACEME)) : deny(SCMP_SYS(ptrace));
  for (const int call :
       {SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(pidfd_getfd), SCMP_SYS(kcmp)})
    status |= deny(call);
  // The target of kill, tkill, tgkill, the signal queues and pidfd_open is
  // the first argument, a pid_t: neither an
  // ancestor nor its process group, nor every process (-1).
  std::vector<pid_t> targets{-1};
  for (const pid_t pid : ancestors()) {
    targets.push_back(pid);
    if (const pid_t group = ::getpgid(pid); group > 1) targets.push_back(-group);
  }
  for (const int call : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo),
                         SCMP_SYS(rt_tgsigqueueinfo), SCMP_SYS(pidfd_open)})
    for (const pid_t target : targets) status |= deny(call, argument_is(0, static_cast<std::uint32_t>(target)));
  for (const pid_t target : targets)
    if (kSanitized && target > 0) status |= deny(SCMP_SYS(ptrace), argument_is(1, static_cast<std::uint32_t>(target)));
  if (status != 0) return fail(refused("cannot make the seccomp filter", -status));
  if (const int loaded = seccomp_load(filter.get()); loaded != 0)
    return fail(refused("cannot install the seccomp filter", -loaded));
  return {};
}

bool kept_in_environment(std::string_view name) {
  for (const std::string_view prefix : {"VORN_", "SOFTGPU_", "CUDA_", "LC_"})
    if (name.starts_with(prefix)) return true;
  if (name.ends_with("SAN_OPTIONS")) return true;
  for (const std::string_view kept : {"PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "TERM", "TZ", "LANG", "LANGUAGE"})
    if (name == kept) return true;
  return false;
}

void clean_environment() {
  std::vector<std::pair<std::string, std::string>> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item = *entry;
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos || !kept_in_environment(item.substr(0, equals))) continue;
    kept.emplace_back(item.substr(0, equals), item.substr(equals + 1));
  }
  ::clearenv();
  for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

std::vector<std::string> loader_setting_warnings(std::string_view own_library_dir) {
  std::vector<std::string> warnings;
  for (const char* name : {"LD_PRELOAD", "LD_AUDIT"})
    if (const char* value = std::getenv(name); value && *value)
      warnings.push_back(std::string(name) + "='" + value +
                         "' is set: it is loaded into the host itself (the rounds' plug-ins run without it)");
  if (const char* value = std::getenv("LD_LIBRARY_PATH"); value && *value) {
    std::string_view operators = value;
    if (!own_library_dir.empty() && operators.starts_with(own_library_dir) &&
        (operators.size() == own_library_dir.size() || operators[own_library_dir.size()] == ':'))
      operators.remove_prefix(std::min(operators.size(), own_library_dir.size() + 1));
    if (!operators.empty())
      warnings.push_back("LD_LIBRARY_PATH='" + std::string(operators) +
                         "' is set: the host's libraries may come from there (the rounds' plug-ins run without it)");
  }
  return warnings;
}

Outcome<std::optional<RunAs>> resolve_run_as(std::string_view text) {
  if (text == "current") return std::optional<RunAs>();
  const std::string name(text);
  errno = 0;
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr)
    return fail(Error("--run-as: there is no user '" + name + "' (--run-as current keeps the host's own user)"));
  RunAs user{name, entry->pw_uid, entry->pw_gid};
  if (::geteuid() == 0) return std::optional(user);
  if (user.uid == ::geteuid()) return std::optional<RunAs>();
  return fail(Error("--run-as " + name + ": only a host running as root can run rounds as another user"));
}

Outcome<std::optional<RunAs>> default_run_as() {
  if (::geteuid() != 0) return std::optional<RunAs>();
  return resolve_run_as(kDefaultRunAs);
}

Outcome<void> give_up_privileges(const std::optional<RunAs>& run_as) {
  if (run_as) {
    const std::string who = "cannot run as '" + run_as->name + "' (uid " + std::to_string(run_as->uid) + ")";
    if (::setgroups(1, &run_as->gid) != 0) return fail(refused(who + ": setgroups", errno));
    if (::setresgid(run_as->gid, run_as->gid, run_as->gid) != 0) return fail(refused(who + ": setresgid", errno));
    if (::setresuid(run_as->uid, run_as->uid, run_as->uid) != 0) return fail(refused(who + ": setresuid", errno));
    // Once every user id is the account's, root cannot come back.
    if (run_as->uid != 0 && ::setuid(0) == 0) return fail(Error(who + ": root could be regained"));
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(refused("cannot set no_new_privs", errno));
  // A user that is not root keeps no capability: in a sandbox's user
  // namespace it has them all, and could undo the confinement's mounts.
  if (::geteuid() != 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) return fail(refused("cannot drop the capabilities", errno));
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  }
  clean_environment();
  return install_filter();
}

}  // namespace vorn::host
