#pragma once
// What a lowered device function reads of its thread and block: every value
// is loaded once, in the entry block, through the function's leading
// VornThread* parameter (nothing in them changes while the thread runs).
#include <map>

#include "abi_types.h"

namespace vorn::kernel {

class ThreadAccess {
public:
  ThreadAccess(llvm::Function &function, const AbiTypes &types);

  llvm::Value *thread() const { return thread_; }
  llvm::Value *thread_field(ThreadField field);
  // index, block_dim or grid_dim, component 0..2.
  llvm::Value *block_dim3(BlockField field, unsigned component);
  // The base of static (false) or dynamic (true) shared memory, as i8*.
  llvm::Value *shared_base(bool dynamic);
  llvm::Value *runtime_function(RuntimeField field);

private:
  llvm::Value *block();
  llvm::Value *runtime();
  // Positioned after the loads made so far: instructions of the body may be
  // replaced and erased while this is in use, the loads never are.
  llvm::IRBuilder<> &entry();
  llvm::Value *remember(llvm::Value *load);

  llvm::Function &function_;
  llvm::Instruction *last_ = nullptr;
  const AbiTypes &types_;
  llvm::IRBuilder<> entry_;
  llvm::Value *thread_;
  llvm::Value *block_ = nullptr;
  llvm::Value *runtime_ = nullptr;
  std::map<std::pair<unsigned, unsigned>, llvm::Value *> loaded_;
};

} // namespace vorn::kernel
