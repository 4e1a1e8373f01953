// The host module's kernels in their GPU form (the form a GPU runs), metered
// by vorn-kcc, assemble for sm_80 and sm_90 (ptxas where the toolkit is
// installed). Their CPU form is for the software GPU only.
// REQUIRES: ptxas
// RUN: rm -rf %t && mkdir -p %t
// RUN: %vorn-kcc --meter --ptx=%t/host.ptx -DVORN_GPU_FORM_ON_CPU -c -o %t/host.o -I %source/softgpu/include %source/kernels/*.cu
// RUN: %ptxas -arch=sm_80 -o %t/host.sm_80.cubin %t/host.ptx
// RUN: %ptxas -arch=sm_90 -o %t/host.sm_90.cubin %t/host.ptx
// RUN: FileCheck %s < %t/host.ptx
// CHECK: .version 7.2
// CHECK: .target sm_80
// CHECK: .func __vorn_kernel_fuel_commit
// CHECK: .entry generate_vectors(
// CHECK: __vorn_kernel_fuel_commit,
