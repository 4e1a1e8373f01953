#pragma once
// The optional sandbox of a round's child: new user, network, mount and PID
// namespaces, where the kernel lets an unprivileged process make them. Inside,
// the network has only a loopback device that is down, every mount is
// read-only, /tmp is a private empty tmpfs, and /proc shows only the
// sandbox's own processes, so a plug-in can neither reach the network nor
// change files nor see or signal the host.
#include "common/error_object.h"

namespace vorn::host {

// Enters the namespaces. Must be called by a single-threaded process. The
// calling process stays outside the new PID namespace: it forks the
// sandbox's first process, in which this returns, and itself waits for it
// and ends the way it ends (the same exit status or signal), so its own
// parent sees one process. Errors (in the caller, before any fork): the
// kernel refused a namespace, with the reason.
Outcome<void> enter_sandbox();

// In the sandbox's first process, once the host's own set-up has read what
// it needs: its own /proc, every mount read-only, a private empty /tmp (which
// hides the real one, so files there must be open before). Errors: the
// kernel refused a mount, with the reason.
Outcome<void> confine_files();

}  // namespace vorn::host
