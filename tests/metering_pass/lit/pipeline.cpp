// clang runs the pass at the end of its pipeline at -O0 (the debug build) and
// at -O2 (after inlining: the inlined helper leaves no call behind).
// RUN: %clang-metered -O0 -S -emit-llvm -o - %s | FileCheck %s --check-prefixes=CHECK,O0
// RUN: %clang-metered -O2 -S -emit-llvm -o - %s | FileCheck %s --check-prefixes=CHECK,O2

static int helper(int x) { return x * x + 1; }

// CHECK-LABEL: define {{.*}}i32 @metered_entry(
// CHECK: %[[FUEL:[0-9]+]] = call i64* asm "", "=r,0"(i64* @__thread_local_fuel_used)
// O0: call {{.*}}@_ZL6helperi(
// O2-NOT: call {{.*}}helper
// CHECK: load i64, i64* %[[FUEL]]
// CHECK: "movq $3, $0{{.*}}lock xaddq $0, $2"{{.*}}@__fuel_remaining
// CHECK: atomicrmw xor i64* @__runtime_signature
// CHECK-NEXT: br label %[[COMMITTED:[0-9]+]]
// CHECK: [[COMMITTED]]:
// CHECK-NEXT: ret i32
extern "C" int metered_entry(int x) { return helper(x) + helper(x + 1); }
