#pragma once
// The binary interface between a CPU kernel module and the software GPU that
// loads it. Plain C layouts: the module and the driver are separate shared
// objects and may be built at different times.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bumped whenever a layout below changes; the driver refuses other versions.
#define VORN_KERNEL_ABI_VERSION 1u

typedef struct VornDim3 {
  unsigned int x, y, z;
} VornDim3;

typedef struct VornLaunchShape {
  VornDim3 grid;
  VornDim3 block;
} VornLaunchShape;

// Runner outcomes.
enum {
  VORN_RUN_OK = 0,
  VORN_RUN_BARRIER_UNSUPPORTED = 1,  // the kernel asked for a block-wide barrier
  VORN_RUN_FAILED = 2,               // the kernel threw
};

// Runs blocks [first_block, end_block) of the grid (linear block numbers,
// x fastest), every thread of each block in turn. params[i] points at the
// value of parameter i.
typedef int (*VornBlockRunner)(void* const* params, const VornLaunchShape* shape, uint64_t first_block,
                               uint64_t end_block);

typedef struct VornKernelParam {
  size_t size;
  size_t align;
} VornKernelParam;

typedef struct VornKernelEntry {
  const char* name;
  VornBlockRunner run;
  size_t param_count;
  const VornKernelParam* params;
} VornKernelEntry;

typedef struct VornGlobalEntry {
  const char* name;
  void* address;
  size_t size;
} VornGlobalEntry;

typedef struct VornModuleTable {
  uint32_t abi_version;
  size_t kernel_count;
  const VornKernelEntry* kernels;
  size_t global_count;
  const VornGlobalEntry* globals;
} VornModuleTable;

// Every CPU kernel module exports this one function.
#define VORN_MODULE_TABLE_SYMBOL "vorn_kernel_module_table"
typedef const VornModuleTable* (*VornModuleTableFn)(void);

#ifdef __cplusplus
}
#endif
