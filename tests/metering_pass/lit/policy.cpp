// Under the metering policy (on for plug-ins) metered code may not hold
// inline assembly, refer to the metering counters or accumulators, or call
// the dynamic loader; each construct is an error that names it, the function
// and the line (the statement's with -g; without it, an asm statement's and
// otherwise the function's). Without the policy the same code compiles.
// RUN: %not %clang-metered -O2 -mllvm -vorn-metering-policy -c %s -o %t.o 2>&1 | FileCheck %s
// RUN: %not %clang-metered -O2 -g -mllvm -vorn-metering-policy -c %s -o %t.o 2>&1 | FileCheck %s --check-prefix=LINES
// RUN: %clang-metered -O2 -c %s -o %t.o
// CHECK-DAG: policy.cpp:[[#@LINE+16]]:{{[0-9]+}}: error: metering policy: a reference to the metering state __fuel_remaining in add_fuel() {{.*}}
// CHECK-DAG: policy.cpp:[[#@LINE+16]]:{{[0-9]+}}: error: metering policy: a reference to the metering state __thread_local_fuel_used in clear_accumulator()
// CHECK-DAG: policy.cpp:[[#@LINE+16]]:{{[0-9]+}}: error: metering policy: a call of the dynamic loader's dlopen in load_unmetered()
// CHECK-DAG: policy.cpp:[[#@LINE+16]]:{{[0-9]+}}: error: metering policy: a call of the dynamic loader's dlsym in look_up(void*)
// CHECK-DAG: policy.cpp:[[#@LINE+17]]:{{[0-9]+}}: error: metering policy: inline assembly in count_down(unsigned long)
// CHECK-DAG: error: metering policy: a reference to __korvex_fuel_used in the initialiser of {{.*}}
// CHECK-NOT: error:
// LINES-DAG: policy.cpp:[[#@LINE+9]]:{{[0-9]+}}: error: {{.*}}__fuel_remaining in add_fuel() at {{.*}}policy.cpp:[[#@LINE+9]]
// LINES-DAG: policy.cpp:[[#@LINE+11]]:{{[0-9]+}}: error: {{.*}}dlsym in look_up(void*) at {{.*}}policy.cpp:[[#@LINE+11]]
#include <dlfcn.h>

#include <cstdint>

extern "C" int64_t __fuel_remaining, __korvex_fuel_used;
extern "C" __thread int64_t __thread_local_fuel_used;

void add_fuel() { __fuel_remaining += 1000000; }
void clear_accumulator() { __thread_local_fuel_used = 0; }
void *load_unmetered() { return dlopen("unmetered.so", RTLD_NOW); }
void *look_up(void *library) { return dlsym(library, "work"); }
uint64_t count_down(uint64_t n) {
  asm volatile("1: decq %0\n\tjnz 1b" : "+r"(n));
  return n;
}
extern "C" int64_t *device_fuel;
int64_t *device_fuel = &__korvex_fuel_used;
