// A dense switch becomes a jump table: an indirect jump through a table of
// the arms, each of which charges as the reference form does.
// RUN: %compare-forms %t %s -O0 -O2 -O3 | FileCheck %s
// RUN: %clang-metered -O2 -S -o - %s | FileCheck %s --check-prefix=ASM
// CHECK: -O0 n=0 fuel={{[1-9]}}
// CHECK: -O0 n=1000 fuel={{[0-9]+}} {{.*}} pending=0/0
// CHECK: -O2 n=1000 fuel={{[0-9]+}} {{.*}} pending=0/0
// CHECK: -O3 n=1000 fuel={{[0-9]+}} {{.*}} pending=0/0
// ASM: jmpq *
// ASM: .LJTI{{[0-9]+}}_0:
#include "../differential/control_flow_routines.h"

extern "C" uint64_t metered_case(uint64_t n) { return control_flow::jump_table(static_cast<uint32_t>(n)); }
