#pragma once
// What a round's child gives up before anything of the plug-in is loaded,
// so that the plug-in cannot reach the host: the root user (when the host
// runs as root it switches to an unprivileged account), the right to gain
// privileges again (no_new_privs), and, through a seccomp filter, the calls
// that read or change other processes (ptrace, process_vm_readv/writev,
// pidfd_getfd, kcmp) and signals to the processes it descends from.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error_object.h"

namespace vorn::host {

// The account a root host's round runs as unless told otherwise.
inline constexpr std::string_view kDefaultRunAs = "nobody";

struct RunAs {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Who the round's child runs as, from the --run-as text: "current" keeps the
// host's own user; a user name (default "nobody") is switched to when the
// host runs as root. Absent: no switch. Errors: an unknown user, or a user
// other than the host's own when the host is not root (it cannot switch).
Outcome<std::optional<RunAs>> resolve_run_as(std::string_view text);
// Without --run-as: kDefaultRunAs when the host is root, else no switch.
Outcome<std::optional<RunAs>> default_run_as();

// The loader's settings the host was started with that are the operator's,
// not its own (`own_library_dir` is the folder the host itself puts first on
// LD_LIBRARY_PATH, if any): LD_PRELOAD and LD_AUDIT (whatever they name is
// loaded into the host itself) and LD_LIBRARY_PATH. One warning line each.
std::vector<std::string> loader_setting_warnings(std::string_view own_library_dir);

// In the round's child, once everything it needs is open: switches to
// `run_as` (its groups, group and user), sets no_new_privs, installs the
// seccomp filter, and leaves the plug-in a clean environment: the host's
// and the GPU's settings (VORN_*, SOFTGPU_*, CUDA_*), the sanitizers'
// options, PATH, HOME, the user's name, TMPDIR, TERM, TZ and the locale;
// no loader setting of the operator's. Errors: the kernel refused a step, with the reason.
Outcome<void> give_up_privileges(const std::optional<RunAs>& run_as);

}  // namespace vorn::host
