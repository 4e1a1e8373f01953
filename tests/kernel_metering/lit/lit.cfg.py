# lit configuration of the kernel metering pass's tests.
import os
import lit.formats

config.name = "kernel-metering"
config.test_format = lit.formats.ShTest(execute_external=False)
config.suffixes = [".ll", ".cu"]
config.test_source_root = os.path.dirname(__file__)
config.test_exec_root = os.path.join(config.vorn_binary_dir, "lit-output")
config.excludes = ["Inputs", "CMakeLists.txt"]

tools = config.vorn_llvm_tools
plugin = config.vorn_kernel_metering_pass
config.substitutions.append(("%opt-kernel-metering",
    "%s -load-pass-plugin %s" % (os.path.join(tools, "opt"), plugin)))
# clang's CUDA device compilation of a kernel file, through the pass, for the
# architecture whose PTX is assembled for sm_80 and sm_90.
device = ("%s -x cuda --cuda-device-only -nocudainc -nocudalib --cuda-gpu-arch=sm_80 -Wno-unknown-cuda-version"
          " -I %s" % (config.vorn_cxx, os.path.join(os.path.dirname(__file__), "Inputs")))
config.substitutions.append(("%clang-device-metered",
    "%s -Xclang -load -Xclang %s -fpass-plugin=%s" % (device, plugin, plugin)))
config.substitutions.append(("%clang-device", device))
config.substitutions.append(("FileCheck", os.path.join(tools, "FileCheck")))
config.substitutions.append(("%llvm-dis", os.path.join(tools, "llvm-dis")))
config.substitutions.append(("%vorn-kcc", config.vorn_kcc))
config.substitutions.append(("%python", config.vorn_python))
config.substitutions.append(("%source", config.vorn_source_dir))
config.substitutions.append(("%host-ptx", config.vorn_host_ptx))
config.substitutions.append(("%seed", config.vorn_seed))

if config.vorn_ptxas and os.path.exists(config.vorn_ptxas):
    config.available_features.add("ptxas")
    config.substitutions.append(("%ptxas", config.vorn_ptxas))
else:
    lit_config.note("ptxas was not found: the metered PTX is not assembled (install the CUDA toolkit)")

# The toolkit's libdevice, which vorn-kcc links into PTX that calls math functions.
if os.path.exists("/usr/local/cuda/nvvm/libdevice/libdevice.10.bc"):
    config.available_features.add("libdevice")
else:
    lit_config.note("no libdevice in /usr/local/cuda: the PTX math tests are skipped")
