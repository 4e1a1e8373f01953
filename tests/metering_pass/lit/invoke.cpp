// Calls that may throw (invoke), their landing pads with cleanups, a catch
// that rethrows and one that ends the unwinding: what the frames charged
// before the exception stays pending across the unwinding and reaches the
// counters at the next return, as in the reference form.
// RUN: %compare-forms %t %s -O0 -O2 -O3 | FileCheck %s
// RUN: %clang-metered -O2 -S -emit-llvm -o - %s | FileCheck %s --check-prefix=IR
// CHECK: -O0 n=0 fuel={{[1-9]}}
// CHECK: -O0 n=1000 fuel={{[0-9]+}} {{.*}} pending=0/0
// CHECK: -O2 n=1000 fuel={{[0-9]+}} {{.*}} pending=0/0
// CHECK: -O3 n=1000 fuel={{[0-9]+}} {{.*}} pending=0/0
// IR: invoke
// IR: landingpad
// IR: resume
#include "../differential/control_flow_routines.h"

extern "C" uint64_t metered_case(uint64_t n) { return control_flow::throw_and_catch(static_cast<uint32_t>(n % 13)); }
