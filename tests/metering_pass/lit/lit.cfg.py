# lit configuration of the metering pass's IR tests.
import os
import sys
import lit.formats

config.name = "metering-pass"
config.test_format = lit.formats.ShTest(execute_external=False)
config.suffixes = [".ll", ".cpp"]
config.test_source_root = os.path.dirname(__file__)
config.test_exec_root = os.path.join(config.vorn_binary_dir, "lit-output")
config.excludes = ["Inputs"]

tools = config.vorn_llvm_tools
pass_plugin = config.vorn_metering_pass
config.substitutions.append(("%opt-metering",
    "%s -load %s -load-pass-plugin %s" % (os.path.join(tools, "opt"), pass_plugin, pass_plugin)))
config.substitutions.append(("%clang-metered",
    "%s -std=c++20 -fsized-deallocation -Xclang -load -Xclang %s -fpass-plugin=%s -include %s"
    % (config.vorn_cxx, pass_plugin, pass_plugin, config.vorn_prelude)))
config.substitutions.append(("%clangxx", "%s -std=c++20" % config.vorn_cxx))
config.substitutions.append(("%llc", os.path.join(tools, "llc")))
config.substitutions.append(("FileCheck", os.path.join(tools, "FileCheck")))
config.substitutions.append(("%not", os.path.join(tools, "not")))
# Builds a source in both instrumentation forms and compares their runs.
config.substitutions.append(("%compare-forms",
    "%s %s" % (sys.executable, os.path.join(os.path.dirname(__file__), "Inputs", "compare_forms.py"))))
config.environment["VORN_CXX"] = config.vorn_cxx
config.environment["VORN_METERING_PASS"] = pass_plugin
config.environment["VORN_PRELUDE"] = config.vorn_prelude
config.environment["VORN_SOURCE_DIR"] = config.vorn_source_dir
