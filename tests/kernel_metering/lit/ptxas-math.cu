// The PTX with libdevice's math linked in assembles for sm_80 and sm_90.
// REQUIRES: libdevice, ptxas
// RUN: rm -rf %t && mkdir -p %t
// RUN: %vorn-kcc --meter --ptx=%t/math.ptx %S/Inputs/math_kernels.cu
// RUN: %ptxas -arch=sm_80 -o %t/math.sm_80.cubin %t/math.ptx
// RUN: %ptxas -arch=sm_90 -o %t/math.sm_90.cubin %t/math.ptx
