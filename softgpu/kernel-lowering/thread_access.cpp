/*
 * Emits and caches the loads a lowered function makes from its thread, its block and the runtime
 * table. Each getter looks in the cache first; on a miss it obtains the pointer it depends on
 * (thread, then block, then runtime table) and appends an address and a load to the chain in the
 * entry block. Because the chain only grows at its end, later loads can use earlier ones, and all
 * of them come before the body.
 */
#include "thread_access.h"

using namespace llvm;

namespace vorn::kernel {

namespace {
// Keys of loaded_: (1000 + field) for thread fields, (field * 8 + component) for the block.
constexpr unsigned kThreadKey = 1000, kSharedKey = 2000, kRuntimeKey = 3000;
} // namespace

ThreadAccess::ThreadAccess(Function &function, const AbiTypes &types)
    : function_(function), types_(types), entry_(function.getContext()), thread_(function.getArg(0)) {}

IRBuilder<> &ThreadAccess::entry() {
  // The first load goes to the top of the entry block, later ones directly behind the last.
  if (last_)
    entry_.SetInsertPoint(last_->getNextNode());
  else
    entry_.SetInsertPoint(&*function_.getEntryBlock().getFirstInsertionPt());
  return entry_;
}

Value *ThreadAccess::remember(Value *load) {
  last_ = cast<Instruction>(load);
  return load;
}

Value *ThreadAccess::thread_field(ThreadField field) {
  auto &slot = loaded_[{kThreadKey + field, 0}];
  if (!slot) {
    Value *address = remember(entry().CreateStructGEP(types_.thread, thread_, field));
    slot = remember(entry().CreateLoad(types_.thread->getElementType(field), address));
  }
  return slot;
}

Value *ThreadAccess::block() {
  if (!block_)
    block_ = thread_field(thread_block);
  return block_;
}

Value *ThreadAccess::block_dim3(BlockField field, unsigned component) {
  auto &slot = loaded_[{field * 8 + component, 0}];
  if (!slot) {
    // Fetched before entry() is called, because block() may itself emit loads and move the
    // insertion point.
    Value *base = block();
    Value *dim = remember(entry().CreateStructGEP(types_.block, base, field));
    Value *address = remember(entry().CreateStructGEP(types_.dim3, dim, component));
    slot = remember(entry().CreateLoad(entry_.getInt32Ty(), address));
  }
  return slot;
}

Value *ThreadAccess::shared_base(bool dynamic) {
  // The reference stays valid although block() may add to loaded_, because std::map does not move
  // its elements.
  auto &slot = loaded_[{kSharedKey + dynamic, 0}];
  if (!slot) {
    Value *base = block();
    Value *address =
        remember(entry().CreateStructGEP(types_.block, base, dynamic ? block_dynamic_shared : block_shared));
    slot = remember(entry().CreateLoad(entry_.getInt8PtrTy(), address));
  }
  return slot;
}

Value *ThreadAccess::runtime() {
  if (!runtime_) {
    Value *base = block();
    Value *address = remember(entry().CreateStructGEP(types_.block, base, block_runtime));
    runtime_ = remember(entry().CreateLoad(types_.runtime->getPointerTo(), address));
  }
  return runtime_;
}

Value *ThreadAccess::runtime_function(RuntimeField field) {
  // Offset by kRuntimeKey, so runtime fields cannot meet the keys of thread fields or shared
  // bases.
  auto &slot = loaded_[{kRuntimeKey + field, 0}];
  if (!slot) {
    Value *table = runtime();
    Value *address = remember(entry().CreateStructGEP(types_.runtime, table, field));
    slot = remember(entry().CreateLoad(types_.runtime->getElementType(field), address));
  }
  return slot;
}

} // namespace vorn::kernel
