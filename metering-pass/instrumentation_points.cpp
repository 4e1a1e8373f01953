#include "instrumentation_points.h"

#include "block_constant.h"
#include "block_cost.h"
#include "metering/metering_symbols.h"

#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"

using namespace llvm;

namespace vorn::metering {
namespace {

bool follows_musttail(const Instruction &ret) {
  const Instruction *prev = ret.getPrevNode();
  if (prev && isa<BitCastInst>(prev))
    prev = prev->getPrevNode();
  const auto *call = dyn_cast_or_null<CallInst>(prev);
  return call && call->isMustTailCall();
}

} // namespace

bool calls(const Instruction *instruction, StringRef name) {
  const auto *call = dyn_cast_or_null<CallBase>(instruction);
  return call && call->getCalledFunction() && call->getCalledFunction()->getName() == name;
}

SmallVector<Instruction *, 8> function_exits(Function &function) {
  SmallVector<Instruction *, 8> exits;
  for (BasicBlock &block : function)
    for (Instruction &instruction : block) {
      if (isa<ReturnInst>(instruction)) {
        // A return after a musttail call is committed before that call.
        if (!calls(instruction.getPrevNode(), symbols::kCommit) && !follows_musttail(instruction))
          exits.push_back(&instruction);
      } else if (auto *call = dyn_cast<CallInst>(&instruction); call && call->isMustTailCall()) {
        exits.push_back(call);
      }
    }
  return exits;
}

SmallVector<AllocatorCallSite, 4> allocator_call_sites(Function &function) {
  SmallVector<AllocatorCallSite, 4> sites;
  for (BasicBlock &block : function)
    for (Instruction &instruction : block)
      if (auto *call = dyn_cast<CallBase>(&instruction))
        if (std::optional<AllocatorCall> allocator = classify_allocator_call(*call))
          sites.push_back({call, *allocator});
  return sites;
}

void insert_accounting(const AllocatorCallSite &site, const Runtime &runtime) {
  CallBase *call = site.first;
  const AllocatorCall &allocator = site.second;
  IRBuilder<> builder(call);
  Type *i64 = builder.getInt64Ty();
  auto bytes = [&] {
    Value *size = builder.CreateZExtOrTrunc(call->getArgOperand(allocator.size_argument), i64);
    if (allocator.count_argument)
      size = builder.CreateMul(size, builder.CreateZExtOrTrunc(call->getArgOperand(*allocator.count_argument), i64));
    return size;
  };
  auto usable_bytes = [&] {
    return builder.CreateCall(runtime.usable_size,
                              {builder.CreatePointerCast(call->getArgOperand(0), builder.getInt8PtrTy())});
  };
  switch (allocator.kind) {
  case AllocatorCallKind::Allocate:
    builder.CreateCall(runtime.account_alloc, {bytes()});
    break;
  case AllocatorCallKind::SizedRelease:
    builder.CreateCall(runtime.account_dealloc, {bytes()});
    break;
  case AllocatorCallKind::UnsizedRelease:
    builder.CreateCall(runtime.account_dealloc, {usable_bytes()});
    break;
  case AllocatorCallKind::Resize: {
    Value *old_size = usable_bytes();
    builder.CreateCall(runtime.account_realloc, {old_size, bytes()});
    break;
  }
  }
}

} // namespace vorn::metering
