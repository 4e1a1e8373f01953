// asm goto: the assembly branches itself, to the fallthrough or to a label
// of the function (callbr). Both targets charge as the reference form does,
// and the assembly statement costs its two instructions each turn.
// RUN: %compare-forms %t %s -O0 -O2 -O3 | FileCheck %s
// RUN: %clang-metered -O2 -S -emit-llvm -o - %s | FileCheck %s --check-prefix=IR
// CHECK: -O0 n=0 fuel={{[1-9]}}
// CHECK: -O0 n=1000 fuel={{[0-9]+}} {{.*}} pending=0/0
// CHECK: -O2 n=1000 fuel={{[0-9]+}} {{.*}} pending=0/0
// CHECK: -O3 n=1000 fuel={{[0-9]+}} {{.*}} pending=0/0
// IR: callbr void asm
#include "../differential/control_flow_routines.h"

extern "C" uint64_t metered_case(uint64_t n) { return control_flow::odd_bits(0xf0f0a5a5c3c3e7e7ull, static_cast<uint32_t>(n)); }
