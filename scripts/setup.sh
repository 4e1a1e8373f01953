#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# only those that are missing. Safe to run again.
set -euo pipefail
packages=(
  clang-14 llvm-14 llvm-14-dev llvm-14-tools libclang-rt-14-dev lld-14 clang-format-14
  cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libomp-14-dev
  nlohmann-json3-dev libcli11-dev zlib1g-dev libssl-dev libseccomp-dev
  python3 python3-venv python3-numpy python3-threadpoolctl libopenblas0-pthread valgrind binutils file tmux
  # vorn-host plot, and its test
  python3-matplotlib
  # a one-node Slurm cluster for the test of bench's job array
  slurmctld slurmd slurm-client munge
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
