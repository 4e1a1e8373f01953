#pragma once
// Which form of a kernel a compilation builds. Kernels that have two forms
// keep both in one source:
//  - the GPU form (VORN_GPU_FORM) for a GPU: blocks of many threads, shared
//    memory, warp operations, built by nvcc or clang's CUDA compilation;
//  - the CPU form, the fastest on the software GPU: built as plain C++ or by
//    the software GPU's CUDA compiler (which defines __VORN_DEVICE__).
// VORN_GPU_FORM_ON_CPU makes the software GPU's compiler build the GPU form,
// so that a test can run the two forms against each other.
#if defined(__CUDA_ARCH__) && (!defined(__VORN_DEVICE__) || defined(VORN_GPU_FORM_ON_CPU))
#define VORN_GPU_FORM 1
#endif

// CPU-form code compiled as CUDA device code (by the software GPU's
// compiler) must be device functions; plain C++ needs nothing.
#if defined(__CUDACC__) && !defined(VORN_GPU_FORM)
#define VORN_CPU_FORM_BEGIN _Pragma("clang attribute push(__attribute__((device)), apply_to = function)")
#define VORN_CPU_FORM_END _Pragma("clang attribute pop")
#else
#define VORN_CPU_FORM_BEGIN
#define VORN_CPU_FORM_END
#endif
