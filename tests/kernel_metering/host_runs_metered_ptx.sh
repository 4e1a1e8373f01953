#!/usr/bin/env bash
# The host's round on its metered PTX (--device cuda, with the software GPU as
# the driver, which compiles the PTX): the same outcome, solutions, score and
# exact baseline as the round on the CPU module; a plug-in whose call
# launches kernels (the example) is charged device fuel.
#   host_runs_metered_ptx.sh VORN_HOST PLUGIN SOFTGPU_DIR
set -euo pipefail
host=$1 plugin=$2 softgpu=$3
run() { LD_LIBRARY_PATH=$softgpu "$host" run "$plugin" --queries 10 --fuel 1000000000000 --baseline --json "$@"; }
ptx=$(run --device cuda)
cpu=$(run --device soft)
field() { python3 -c 'import json, sys; r = json.loads(sys.argv[1]); print(json.dumps([r[k] for k in sys.argv[2:]]))' "$@"; }
ptx_result=$(field "$ptx" outcome error score solutions baseline)
cpu_result=$(field "$cpu" outcome error score solutions baseline)
if [ "$ptx_result" != "$cpu_result" ]; then
  echo "PTX round: $ptx_result" >&2
  echo "CPU round: $cpu_result" >&2
  exit 1
fi
fuel=$(field "$ptx" device_fuel_total)
if [ "$(field "$ptx" outcome)" = '["success"]' ] && { [ "$fuel" = '[0]' ] || [ "$fuel" = '[null]' ]; }; then
  echo "no device fuel in the PTX round: $fuel" >&2
  exit 1
fi
echo "the PTX round scores as the CPU round: $ptx_result, device fuel $fuel"
