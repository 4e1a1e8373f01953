#!/bin/sh
# Runs the host's hostile table as an unprivileged user without an account
# (uid 65533, not the default --run-as account) when the suite runs as root,
# so that every attack is also tried as such an operator would see it (no
# run-as switch, no root to fall back on). Status 77 (skipped) elsewhere, or
# when that user cannot read the build tree.
tests="$1"
shift
[ "$(id -u)" -eq 0 ] || { echo "not root: the suite itself runs unprivileged"; exit 77; }
drop="setpriv --reuid=65533 --regid=65533 --clear-groups"
$drop test -x "$tests" || { echo "the build tree is not readable by uid 65533"; exit 77; }
cd /tmp && exec $drop "$tests" "$@"
