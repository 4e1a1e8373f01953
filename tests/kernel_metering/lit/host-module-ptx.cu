// The PTX that the host loads on a real GPU (the build's vorn_kernels.ptx):
//  - the file that vorn-kcc writes for the host's kernels in their GPU form,
//    metered with the build seed;
//  - its charges are those of the GPU-form CPU module, built the same way,
//    that the software GPU would run;
//  - no external call is left (host-module-ptxas.cu assembles it).
// RUN: rm -rf %t && mkdir -p %t
// RUN: %vorn-kcc -O2 -I%source/softgpu/include --meter=%seed -DVORN_GPU_FORM_ON_CPU --keep=%t/ptx --ptx=%t/host.ptx %source/kernels/*.cu
// llc writes the module's globals in an order of its own from run to run: the
// lines compare, sorted.
// RUN: sort %t/host.ptx > %t/host.sorted
// RUN: sort %host-ptx > %t/build.sorted
// RUN: cmp %t/host.sorted %t/build.sorted
// RUN: %vorn-kcc -O2 -I%source/softgpu/include --meter=%seed -DVORN_GPU_FORM_ON_CPU --keep=%t/cpu -c -o %t/cpu.o %source/kernels/*.cu
// RUN: %llvm-dis %t/cpu/device.passes.bc -o %t/cpu.ll
// RUN: %llvm-dis %t/ptx/ptx.bc -o %t/ptx.ll
// RUN: %python %S/../compare_charges.py %t/cpu.ll %t/ptx.ll | FileCheck %s --check-prefix=CHARGES
// RUN: FileCheck %s < %host-ptx
// CHARGES: charge constants: identical
// CHECK-NOT: .extern .func
// CHECK: .version 7.2
// CHECK: .target sm_80
// CHECK: .func __vorn_kernel_fuel_commit
// CHECK: .global .align 8 .u64 device_fuel_signature;
// CHECK: .entry generate_vectors(
// CHECK: __vorn_kernel_fuel_commit,
// CHECK-NOT: .extern .func
