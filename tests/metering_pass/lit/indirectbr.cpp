// A computed-goto interpreter: the backend duplicates the dispatch block
// (the indirect branch) into every handler. Each build charges what the
// reference form charges, the same on every run, a few units per step; the
// pending fuel carried through the dispatch is hidden from loop strength
// reduction by a freeze, which the duplication copies intact.
// RUN: %compare-forms %t %s -O0 -O2 -O3 | FileCheck %s
// RUN: %clang-metered -O2 -S -emit-llvm -o - %s | FileCheck %s --check-prefix=IR
// RUN: %clang-metered -O2 -S -o - %s | FileCheck %s --check-prefix=ASM
// CHECK: -O0 n=0 fuel={{[1-9]}}
// CHECK: -O0 n=1000 fuel={{[0-9][0-9][0-9][0-9][0-9]?}} {{.*}} pending=0/0
// CHECK: -O2 n=1000 fuel={{[0-9][0-9][0-9][0-9][0-9]?}} {{.*}} pending=0/0
// CHECK: -O3 n=1000 fuel={{[0-9][0-9][0-9][0-9][0-9]?}} {{.*}} pending=0/0
// IR: freeze i64
// IR-NOT: asm "", "=r,0"(i64 %
// IR: indirectbr
// ASM-COUNT-2: jmpq *
#include "../differential/control_flow_routines.h"

extern "C" uint64_t metered_case(uint64_t n) { return control_flow::computed_goto_steps(n); }
