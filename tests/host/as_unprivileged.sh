#!/bin/sh
# Runs the host's hostile table as nobody when the suite runs as root, so that
# every attack is also tried as an unprivileged operator would see it (no
# run-as switch, no root to fall back on). Status 77 (skipped) elsewhere, or
# when nobody cannot read the build tree.
tests="$1"
shift
[ "$(id -u)" -eq 0 ] || { echo "not root: the suite itself runs unprivileged"; exit 77; }
drop="setpriv --reuid=65534 --regid=65534 --clear-groups"
$drop test -x "$tests" || { echo "the build tree is not readable by nobody (uid 65534)"; exit 77; }
cd /tmp && exec $drop "$tests" "$@"
