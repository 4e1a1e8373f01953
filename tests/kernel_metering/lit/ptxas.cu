// The metered PTX of clang's device compilation, with the warp commit,
// assembles for sm_80 and sm_90.
// REQUIRES: ptxas
// RUN: %clang-device-metered -O3 -mllvm -vorn-kernel-commit=warp -S -o %t.ptx %S/Inputs/kernels.cu
// RUN: %ptxas -arch=sm_80 -o %t.sm_80.cubin %t.ptx
// RUN: %ptxas -arch=sm_90 -o %t.sm_90.cubin %t.ptx
// RUN: FileCheck %s < %t.ptx

// CHECK: .func __vorn_kernel_fuel_commit
// CHECK: .weak .global .align 8 .u64 device_fuel_signature;
// CHECK-LABEL: .entry sum_of_squares(
// The grid-stride loop's back edge: past the bound, the thread's fuel goes to
// the total and the thread leaves once the total passes the budget.
// CHECK: setp.gt.u64 %p{{[0-9]+}}, %rd{{[0-9]+}}, 65535;
// CHECK: atom.global.add.u64 %rd{{[0-9]+}}, [%rd{{[0-9]+}}]
// CHECK: ld.global.u64 %rd{{[0-9]+}}, [device_fuel_budget];
// CHECK: call.uni {{$}}
// CHECK-NEXT: __vorn_kernel_fuel_commit,
// A device function's loop past the budget sets the stop word (the pair's
// third, 16 bytes in) and returns; the kernel checks it after the call.
// CHECK-LABEL: .entry waiting(
// CHECK: call.uni (retval0),
// CHECK-NEXT: _Z11count_untilPVKjj,
// CHECK: ld.local.u64 %rd{{[0-9]+}}, [%rd{{[0-9]+}}+16];
// CHECK-NEXT: setp.eq.s64 %p{{[0-9]+}}, %rd{{[0-9]+}}, 1;
// CHECK-LABEL: .func (.param .b32 func_retval0) _Z11count_untilPVKjj(
// CHECK: ld.global.u64 %rd{{[0-9]+}}, [device_fuel_budget];
// CHECK: st.u64 [%rd{{[0-9]+}}+16], %rd{{[0-9]+}};
// CHECK-LABEL: .func __vorn_kernel_fuel_commit(
// CHECK: activemask.b32
// CHECK: shfl.sync.bfly.b32
// CHECK: atom.global.add.u64
// CHECK: atom.global.xor.b64
