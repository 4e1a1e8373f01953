// The PTX that the host loads on a real GPU (host-module-ptx.cu) assembles
// for sm_80 and sm_90, where the toolkit's ptxas is installed.
// REQUIRES: ptxas
// RUN: rm -rf %t && mkdir -p %t
// RUN: %ptxas -arch=sm_80 -o %t/host.sm_80.cubin %host-ptx
// RUN: %ptxas -arch=sm_90 -o %t/host.sm_90.cubin %host-ptx
