// A loop with two entries (neither block dominates the other, so the loop
// analyses see no natural loop): every turn still charges, as the reference
// form does.
// RUN: %compare-forms %t %s -O0 -O2 -O3 | FileCheck %s
// CHECK: -O0 n=0 fuel={{[1-9]}}
// CHECK: -O0 n=1000 fuel={{[0-9][0-9][0-9][0-9]+}} {{.*}} pending=0/0
// CHECK: -O2 n=1000 fuel={{[0-9][0-9][0-9][0-9]+}} {{.*}} pending=0/0
// CHECK: -O3 n=1000 fuel={{[0-9][0-9][0-9][0-9]+}} {{.*}} pending=0/0
#include "../differential/control_flow_routines.h"

extern "C" uint64_t metered_case(uint64_t n) { return control_flow::two_entries(static_cast<uint32_t>(n)); }
