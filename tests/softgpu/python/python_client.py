#!/usr/bin/env python3
"""Runs one Python GPU client on the software GPU, as its users run it: the
client's pinned packages installed from PyPI into a virtual environment of
its own, then its script in that environment.

  python_client.py CLIENT MODULE ENV_DIR [PRELOAD]

CLIENT is cuda_core or numba_cuda; MODULE a vorn-kcc module with the kernel
store_word; PRELOAD a library to preload (the sanitizer runtime, when the
driver is instrumented and Python is not). Prints "skipped: ..." and exits 0
when PyPI cannot be reached, so ctest reports the client as skipped."""
import os
import subprocess
import sys
import venv

PINNED = {
    "cuda_core": ["cuda-core==1.3.1", "cuda-bindings==13.5.1", "cuda-pathfinder==1.10.2", "numpy==2.4.6"],
    "numba_cuda": [
        "numba-cuda==0.30.4",
        "numba==0.68.1",
        "llvmlite==0.50.0",
        "cuda-core==1.3.1",
        "cuda-bindings==13.5.1",
        "cuda-pathfinder==1.10.2",
        "numpy==2.4.6",
    ],
}


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in PINNED:
        sys.exit(__doc__)
    client, module, env_dir = sys.argv[1:4]
    python = os.path.join(env_dir, "bin", "python")
    stamp = os.path.join(env_dir, "installed")
    wanted = "\n".join(PINNED[client])
    if not os.path.exists(stamp) or open(stamp).read() != wanted:
        venv.create(env_dir, with_pip=True, clear=True)
        install = subprocess.run(
            [python, "-m", "pip", "install", "--disable-pip-version-check", "--timeout", "30", "--retries", "1", "-q"]
            + PINNED[client],
            capture_output=True,
            text=True,
        )
        if install.returncode != 0:
            reason = (install.stderr.strip().splitlines() or ["pip failed"])[-1]
            print(f"skipped: the pinned packages of {client} could not be installed from PyPI: {reason}")
            return 0
        with open(stamp, "w") as out:
            out.write(wanted)
    environment = dict(os.environ)
    if len(sys.argv) == 5 and sys.argv[4]:
        environment["LD_PRELOAD"] = sys.argv[4]
        environment["ASAN_OPTIONS"] = "detect_leaks=0"  # the interpreter's own memory is not ours to judge
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), f"{client}_client.py")
    return subprocess.run([python, script, module], env=environment).returncode


if __name__ == "__main__":
    sys.exit(main())
