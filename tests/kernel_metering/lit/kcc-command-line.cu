// vorn-kcc's command line: usage errors end with status 2, as the host's do,
// and -V/--version name the tool and the clang it runs.
// RUN: %vorn-kcc --version | FileCheck %s --check-prefix=VERSION
// RUN: %vorn-kcc -V | FileCheck %s --check-prefix=VERSION
// RUN: %vorn-kcc --help | FileCheck %s --check-prefix=HELP
// RUN: %python %S/Inputs/exit_status.py 2 %vorn-kcc --frob 2>&1 | FileCheck %s --check-prefix=UNKNOWN
// RUN: %python %S/Inputs/exit_status.py 2 %vorn-kcc %s 2>&1 | FileCheck %s --check-prefix=NO-OUTPUT
// RUN: %python %S/Inputs/exit_status.py 2 %vorn-kcc -o 2>&1 | FileCheck %s --check-prefix=NO-VALUE
// RUN: %python %S/Inputs/exit_status.py 2 %vorn-kcc -o %t.so 2>&1 | FileCheck %s --check-prefix=NO-INPUT
// A source that does not compile is a failed step: status 1, and the work
// folder is gone with it.
// RUN: rm -rf %t.tmp && mkdir %t.tmp
// RUN: env TMPDIR=%t.tmp %python %S/Inputs/exit_status.py 1 %vorn-kcc -o %t.so %S/Inputs/does-not-exist.cu
// RUN: env TMPDIR=%t.tmp %python %S/Inputs/exit_status.py 1 %vorn-kcc -o %t.so %S/Inputs/bad-ptx.ptx
// RUN: %python -c "import os, sys; sys.exit(len(os.listdir(sys.argv[1])))" %t.tmp

// VERSION: vorn-kcc {{[0-9]+\.[0-9]+\.[0-9]+}} (runs {{.*}}clang{{.*}})
// HELP: exit status: 0 the module was written; 1 a compilation step failed
// UNKNOWN: vorn-kcc: unknown option --frob (see --help)
// NO-OUTPUT: vorn-kcc: no output given (-o MODULE.so or --ptx=FILE; see --help)
// NO-VALUE: vorn-kcc: missing value after -o (see --help)
// NO-INPUT: vorn-kcc: no input files (see --help)
