#pragma once
// The IR forms of the module ABI's structures (softgpu/kernel_abi.h): the
// field numbers below follow the C layouts there, for x86-64.
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Module.h"

namespace vorn::kernel {

// VornBlock fields.
enum BlockField : unsigned {
  block_index = 0,
  block_dim = 1,
  grid_dim = 2,
  block_shared = 3,
  block_dynamic_shared = 4,
  block_runtime = 5
};
// VornThread fields: x, y, z, linear, block, fuel, signature.
enum ThreadField : unsigned {
  thread_x = 0,
  thread_y = 1,
  thread_z = 2,
  thread_linear = 3,
  thread_block = 4,
  thread_fuel = 5,
  thread_signature = 6
};
// VornRuntime fields.
enum RuntimeField : unsigned {
  rt_barrier = 0,
  rt_warp = 1,
  rt_trap = 2,
  rt_assert_fail = 3,
  rt_vprintf = 4,
  rt_nanosleep = 5,
  rt_grid_sync = 6,
  rt_check_access = 7,
  rt_check_object = 8,
  rt_check_sync = 9,
  rt_check_malloc = 10,
  rt_check_free = 11,
  rt_address_space = 12
};

struct AbiTypes {
  explicit AbiTypes(llvm::Module &module);

  llvm::StructType *dim3;
  llvm::StructType *block;
  llvm::StructType *thread;
  llvm::StructType *runtime;
  llvm::PointerType *thread_ptr;
  llvm::PointerType *block_ptr;
  llvm::FunctionType *barrier_fn;      // i32 (thread*, i32 kind, i32 predicate)
  llvm::FunctionType *warp_fn;         // i64 (thread*, i32 op, i32 mask, i64 value, i32 b, i32 c)
  llvm::FunctionType *trap_fn;         // void (thread*)
  llvm::FunctionType *assert_fn;       // void (thread*, i8* message, i8* file, i32 line, i8* function)
  llvm::FunctionType *vprintf_fn;      // i32 (thread*, i8* format, i8* arguments)
  llvm::FunctionType *nanosleep_fn;    // void (thread*, i32)
  llvm::FunctionType *check_access_fn; // void (thread*, i8* address, i64 bytes, i32 flags, i8* site)
  // void (thread*, i8* address, i64 offset, i64 bytes, i32 flags, i8* site, i64 object_bytes)
  llvm::FunctionType *check_object_fn;
  llvm::FunctionType *check_sync_fn;    // void (thread*, i32 kind, i8* site)
  llvm::FunctionType *check_malloc_fn;  // i8* (thread*, i64 bytes, i64 alignment)
  llvm::FunctionType *check_free_fn;    // void (thread*, i8* pointer, i8* site)
  llvm::FunctionType *address_space_fn; // i32 (thread*, i8* address)
};

} // namespace vorn::kernel
