#pragma once
// The optional sandbox of a round's child: new user, network, mount and PID
// namespaces, where the kernel lets an unprivileged process make them. Inside,
// the network has only a loopback device that is down, every mount is
// read-only, /tmp is a private empty tmpfs, and /proc shows only the
// sandbox's own processes, so a plug-in can neither reach the network nor
// change files nor see or signal the host.
#include "common/error_object.h"

namespace vorn::host {

// The two ends of the handshake by which the host writes the user maps of a
// sandboxed child: the child asks once it is in its new user namespace, the
// host answers with an empty text when the maps are written or with the
// reason it could not write them.
struct SandboxHandshake {
  int to_parent = -1;
  int from_parent = -1;
};

// In the round's child, which must be single-threaded: enters the
// namespaces, has the host write its user maps (so that a host that is not
// dumpable can still make them), and starts the sandbox's init, PID 1 of the
// new PID namespace, whose only job is to start the process in which this
// returns, reap orphans, and pass on how that process ended. The calling
// process waits outside and ends the same way (the same exit status or
// signal), so a plug-in that raises SIGKILL or aborts ends as it would
// without the sandbox. Errors (in the caller, before any fork): the kernel
// refused a namespace, or the host could not write the maps, with the reason.
Outcome<void> enter_sandbox(const SandboxHandshake& handshake);

// In the host: waits (up to `timeout_ms`) for `child` to ask, then writes
// its maps: the host's user and group alone, or, when the host is root,
// every user as itself (so the child can switch to an unprivileged one).
// Answers the child either way; returns false when the child did not ask
// (it failed before, or ended).
bool answer_sandbox_handshake(pid_t child, int from_child, int to_child, int timeout_ms);

// In the sandbox's first process, once the host's own set-up has read what
// it needs: its own /proc, every mount read-only, a private empty /tmp (which
// hides the real one, so files there must be open before). Errors: the
// kernel refused a mount, with the reason.
Outcome<void> confine_files();

}  // namespace vorn::host
