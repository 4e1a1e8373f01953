// vorn-kcc meters one device IR for both targets: the IR that the CPU
// lowering reads and the IR that llc turns into PTX carry the same charges,
// for the tests' kernels and the host's module (in its CPU form here; its
// GPU form, in two separate runs, in host-module-ptx.cu).
// RUN: rm -rf %t && mkdir -p %t
// RUN: %vorn-kcc --meter=0x5eed --ptx=%t/test.ptx --keep=%t/test -c -o %t/test.o %S/../kernels/metered_kernels.cu
// RUN: %llvm-dis %t/test/device.passes.bc -o %t/test.cpu.ll
// RUN: %llvm-dis %t/test/ptx.bc -o %t/test.ptx.ll
// RUN: %python %S/../compare_charges.py %t/test.cpu.ll %t/test.ptx.ll | FileCheck %s
// RUN: %vorn-kcc --meter=0x5eed --ptx=%t/host.ptx --keep=%t/host -c -o %t/host.o -I %source/softgpu/include %source/kernels/*.cu
// RUN: %llvm-dis %t/host/device.passes.bc -o %t/host.cpu.ll
// RUN: %llvm-dis %t/host/ptx.bc -o %t/host.ptx.ll
// RUN: %python %S/../compare_charges.py %t/host.cpu.ll %t/host.ptx.ll | FileCheck %s
// CHECK: charge constants: identical
