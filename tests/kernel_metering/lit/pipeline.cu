// clang's CUDA device compilation runs the pass last in its pipeline, after
// inlining: the charges sit on the optimised, target-independent form, and
// the commit is only declared (each target brings its own) unless the PTX
// build asks for the warp commit.
// RUN: %clang-device-metered -O3 -S -emit-llvm -o - %S/Inputs/kernels.cu | FileCheck %s --check-prefixes=CHECK,DECLARED
// RUN: %clang-device-metered -O3 -mllvm -vorn-kernel-commit=warp -S -emit-llvm -o - %S/Inputs/kernels.cu | FileCheck %s --check-prefixes=CHECK,WARP
// Unmetered, the same file charges nothing.
// RUN: %clang-device -O3 -S -emit-llvm -o - %S/Inputs/kernels.cu | FileCheck %s --check-prefix=PLAIN

// CHECK: @device_fuel_total = dso_local addrspace(1) externally_initialized global i64 0
// CHECK: @device_fuel_signature = weak addrspace(1) externally_initialized global i64 0

// Called through a pointer: charges the totals itself.
// CHECK-LABEL: define dso_local noundef float @_Z6halvedf(float noundef %0)
// CHECK: atomicrmw add i64 addrspace(1)* @device_fuel_total, i64 1 monotonic

// CHECK-LABEL: define dso_local void @sum_of_squares(
// CHECK: call noundef float @_Z7squaredf(float noundef %{{[0-9]+}}, i64* %[[PAIR:[0-9]+]])
// CHECK: load i64, i64* %[[PAIR]]
// CHECK: call void @__vorn_kernel_fuel_commit(
// CHECK-NEXT: ret void

// CHECK-LABEL: define dso_local void @block_total(
// CHECK: call void @llvm.nvvm.bar.sync(i32 0)
// CHECK: call void @__vorn_kernel_fuel_commit(
// CHECK-NEXT: ret void

// CHECK-LABEL: define dso_local void @finalize_kernel(
// CHECK-NOT: __vorn_kernel_fuel_commit
// CHECK: ret void

// CHECK-LABEL: define dso_local noundef float @_Z7squaredf(float noundef %0, i64* %1)

// DECLARED: declare void @__vorn_kernel_fuel_commit(i64, i64)
// WARP: define internal void @__vorn_kernel_fuel_commit(i64 %0, i64 %1)
// WARP: activemask.b32

// PLAIN-NOT: device_fuel_signature
// PLAIN-NOT: __vorn_kernel_fuel_commit
