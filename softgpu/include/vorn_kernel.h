#pragma once
// Kept for kernel sources written before vorn-kcc: their registration macros
// now expand to nothing, for vorn-kcc and nvcc alike. New sources need no
// project header (see softgpu/README.md).
#define VORN_REGISTER_KERNEL(name)
#define VORN_REGISTER_GLOBAL(name)
