#include "abi_types.h"

using namespace llvm;

namespace vorn::kernel {

AbiTypes::AbiTypes(Module &module) {
  LLVMContext &c = module.getContext();
  Type *i32 = Type::getInt32Ty(c), *i64 = Type::getInt64Ty(c), *i8p = Type::getInt8PtrTy(c);
  dim3 = StructType::create(c, {i32, i32, i32}, "vorn.dim3");
  thread = StructType::create(c, "vorn.thread");
  block = StructType::create(c, "vorn.block");
  runtime = StructType::create(c, "vorn.runtime");
  thread_ptr = thread->getPointerTo();
  block_ptr = block->getPointerTo();
  thread->setBody({i32, i32, i32, i32, block_ptr, i64, i64});
  barrier_fn = FunctionType::get(i32, {thread_ptr, i32, i32}, false);
  warp_fn = FunctionType::get(i64, {thread_ptr, i32, i32, i64, i32, i32}, false);
  trap_fn = FunctionType::get(Type::getVoidTy(c), {thread_ptr}, false);
  assert_fn = FunctionType::get(Type::getVoidTy(c), {thread_ptr, i8p, i8p, i32, i8p}, false);
  vprintf_fn = FunctionType::get(i32, {thread_ptr, i8p, i8p}, false);
  nanosleep_fn = FunctionType::get(Type::getVoidTy(c), {thread_ptr, i32}, false);
  Type *void_type = Type::getVoidTy(c);
  check_access_fn = FunctionType::get(void_type, {thread_ptr, i8p, i64, i32, i8p}, false);
  check_object_fn = FunctionType::get(void_type, {thread_ptr, i8p, i64, i64, i32, i8p, i64}, false);
  check_sync_fn = FunctionType::get(void_type, {thread_ptr, i32, i8p}, false);
  check_malloc_fn = FunctionType::get(i8p, {thread_ptr, i64, i64}, false);
  check_free_fn = FunctionType::get(void_type, {thread_ptr, i8p, i8p}, false);
  address_space_fn = FunctionType::get(i32, {thread_ptr, i8p}, false);
  runtime->setBody({barrier_fn->getPointerTo(), warp_fn->getPointerTo(), trap_fn->getPointerTo(),
                    assert_fn->getPointerTo(), vprintf_fn->getPointerTo(), nanosleep_fn->getPointerTo(),
                    trap_fn->getPointerTo(), check_access_fn->getPointerTo(), check_object_fn->getPointerTo(),
                    check_sync_fn->getPointerTo(), check_malloc_fn->getPointerTo(), check_free_fn->getPointerTo(),
                    address_space_fn->getPointerTo()});
  block->setBody({dim3, dim3, dim3, i8p, i8p, runtime->getPointerTo(), i8p});
}

} // namespace vorn::kernel
