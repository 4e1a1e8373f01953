#!/usr/bin/env bash
# Starts a one-node Slurm cluster (munged, slurmctld, slurmd) in DIR, runs
# the shell file SUBMIT there as a user of a cluster does on its login node
# (it submits the jobs with sbatch), and waits for every job to end.
#   slurm_one_node.sh DIR SUBMIT
# DIR and its parents must be searchable by everyone (munged checks its
# socket's path). Run it as the first process of its own PID namespace,
#   unshare --pid --mount-proc --fork --kill-child slurm_one_node.sh ...
# so that its end, however it comes, ends every daemon and job step with it.
# Standard output: the jobs' final states, "ID STATE" by ID; exit status 0
# when the cluster ran every job to completion.
set -euo pipefail
dir=$1 submit=$2
deadline=$((SECONDS + ${SLURM_TEST_SECONDS:-90}))
daemons=()

fail() {
  echo "slurm_one_node: $*" >&2
  for log in "$dir"/log/*; do
    [ -s "$log" ] || continue
    echo "--- $log" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}

# Polls a condition every tenth of a second until the deadline, as long as
# every daemon runs.
wait_for() {
  local what=$1 pid
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    for pid in "${daemons[@]}"; do
      kill -0 "$pid" 2>/dev/null || fail "a daemon ended while waiting for $what"
    done
    sleep 0.1
  done
}

node=$(hostname -s)
# Two ports free now, for the controller and the node daemon.
read -r controller_port node_port < <(python3 -c '
import socket
held = [socket.socket() for _ in range(2)]
for s in held: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held))')
mkdir -p "$dir"/{munge,state,spool,log}
chmod 755 "$dir" "$dir/munge"
head -c 1024 /dev/urandom >"$dir/munge/munge.key"
chmod 600 "$dir/munge/munge.key"
socket=$dir/munge/munge.socket

export SLURM_CONF=$dir/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=vorn-test
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=$(id -un)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=batch_sched_delay=0
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
NodeName=$node NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=batch Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF

# In the foreground munged logs to standard error.
munged --foreground --key-file="$dir/munge/munge.key" --socket="$socket" --pid-file="$dir/munge/munged.pid" \
  --seed-file="$dir/munge/seed" >>"$dir/log/munged.out" 2>&1 &
daemons+=($!)
wait_for munged munge --socket="$socket" --no-input
slurmctld -D -c >>"$dir/log/slurmctld.out" 2>&1 &
daemons+=($!)
slurmd -D >>"$dir/log/slurmd.out" 2>&1 &
daemons+=($!)
wait_for slurmctld scontrol ping
node_idle() { [ "$(sinfo --noheader --nodes="$node" --format=%T)" = idle ]; }
wait_for "node $node to register" node_idle

(cd "$dir" && bash -euo pipefail "$submit") >"$dir/log/submit.out" 2>&1 || fail "the submission failed: $(cat "$dir/log/submit.out")"
states() { squeue --noheader --states=all --format='%i %T'; }
finished() {
  local now
  now=$(states) && [ -n "$now" ] &&
    ! grep -qvE ' (COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY|BOOT_FAIL|DEADLINE)$' <<<"$now"
}
wait_for "the jobs to finish" finished
states | sort
! states | grep -qv ' COMPLETED$' || fail "not every job completed"
