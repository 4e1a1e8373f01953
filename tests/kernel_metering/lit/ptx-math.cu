// The PTX's math calls: the correctly rounded ones become instructions, the
// others call libdevice's definitions, linked in, so ptxas finds no external
// call. Without a libdevice they stay external and vorn-kcc says so.
// REQUIRES: libdevice
// RUN: rm -rf %t && mkdir -p %t
// RUN: %vorn-kcc --meter --ptx=%t/math.ptx %S/Inputs/math_kernels.cu 2> %t/linked.err
// RUN: FileCheck %s < %t/math.ptx
// RUN: not grep -q "warning" %t/linked.err
// RUN: %vorn-kcc --meter --cuda-path=%t/no-toolkit --ptx=%t/external.ptx %S/Inputs/math_kernels.cu 2>&1 | FileCheck %s --check-prefix=EXTERNAL
// RUN: FileCheck %s --check-prefix=EXTERNAL-PTX < %t/external.ptx

// CHECK-NOT: .extern .func
// CHECK: .func {{.*}}__nv_expf
// CHECK-NOT: .extern .func
// CHECK: .entry transcendental(
// CHECK-DAG: sqrt.rn.f32
// CHECK-DAG: cvt.rmi.f32.f32
// CHECK-DAG: __vorn_kernel_fuel_commit,
// CHECK-NOT: .extern .func

// EXTERNAL-DAG: warning: expf stays an external call in the PTX
// EXTERNAL-DAG: warning: log stays an external call in the PTX
// EXTERNAL-PTX: .extern .func {{.*}}expf
