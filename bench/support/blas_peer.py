"""What the benchmarks that run numpy share: the peer's environment as its
users have it, and the BLAS kernel it then runs.

OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE may be set for this machine's own
builds and tests; a user running numpy has neither, so OpenBLAS picks its
kernel for the CPU it finds. Only the peer's own command loses them."""
import os
import subprocess

TUNING_VARIABLES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")

# Prints the BLAS libraries numpy loaded, as threadpoolctl reports them.
_KERNEL_REPORT = r"""
import numpy
try:
    from threadpoolctl import threadpool_info
except ImportError:
    print("unknown (threadpoolctl is not installed: apt-get install python3-threadpoolctl)")
else:
    blas = [i for i in threadpool_info() if i.get("user_api") == "blas"]
    print("; ".join("%s %s, kernel %s, %s threads" % (i.get("internal_api"), i.get("version"), i.get("architecture"),
                                                      i.get("num_threads")) for i in blas) or "no BLAS loaded")
"""


def peer_environment(**extra):
    """The environment for a peer's process: ours without the tuning variables, plus `extra`."""
    environment = {name: value for name, value in os.environ.items() if name not in TUNING_VARIABLES}
    environment.update({name: str(value) for name, value in extra.items()})
    return environment


def blas_kernel(python, **extra):
    """The BLAS kernel numpy runs in a peer's environment, as threadpoolctl reports it."""
    done = subprocess.run([python, "-c", _KERNEL_REPORT], env=peer_environment(**extra), capture_output=True,
                          text=True)
    return done.stdout.strip() if done.returncode == 0 else "unknown (%s)" % done.stderr.strip()[-200:]


def describe_tuning():
    """One line on what the peers' commands leave out."""
    present = ["%s=%s" % (name, os.environ[name]) for name in TUNING_VARIABLES if name in os.environ]
    return "peers run without %s (here: %s)" % (" and ".join(TUNING_VARIABLES), ", ".join(present) or "neither set")
