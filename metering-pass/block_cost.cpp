#include "block_cost.h"

#include "metering/metering_symbols.h"

#include "llvm/IR/BasicBlock.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"

using namespace llvm;

namespace vorn::metering {
namespace {

bool is_silent_intrinsic(Intrinsic::ID id) {
  switch (id) {
  case Intrinsic::lifetime_start:
  case Intrinsic::lifetime_end:
  case Intrinsic::assume:
  case Intrinsic::experimental_noalias_scope_decl:
  case Intrinsic::pseudoprobe:
  case Intrinsic::sideeffect:
  case Intrinsic::donothing:
  case Intrinsic::invariant_start:
  case Intrinsic::invariant_end:
  case Intrinsic::launder_invariant_group:
  case Intrinsic::strip_invariant_group:
  case Intrinsic::var_annotation:
  case Intrinsic::ptr_annotation:
  case Intrinsic::codeview_annotation:
  case Intrinsic::dbg_declare:
  case Intrinsic::dbg_value:
  case Intrinsic::dbg_label:
  case Intrinsic::dbg_addr:
    return true;
  default:
    return false;
  }
}

// The block ends `call f(...); ret` with the call's result (or nothing).
const Instruction *return_position_call(const BasicBlock &block) {
  const auto *ret = dyn_cast<ReturnInst>(block.getTerminator());
  if (!ret)
    return nullptr;
  for (const Instruction *prev = ret->getPrevNode(); prev; prev = prev->getPrevNode()) {
    if (!generates_code(*prev) || is_metering_runtime_call(*prev))
      continue;
    const auto *call = dyn_cast<CallInst>(prev);
    if (!call || call->isInlineAsm() || isa<IntrinsicInst>(call))
      return nullptr;
    Value *returned = ret->getReturnValue();
    return (!returned || returned == call) ? call : nullptr;
  }
  return nullptr;
}

bool ends_process(const BasicBlock &block) {
  if (!isa<UnreachableInst>(block.getTerminator()))
    return false;
  for (const Instruction &instruction : block)
    if (const auto *call = dyn_cast<CallBase>(&instruction); call && call->doesNotReturn())
      return true;
  return false;
}

// Code the compiler added for a sanitizer's checks carries !nosanitize. It is
// no work of the program, and some of it branches on process-wide state: the
// dynamic type check looks the object's type up in a cache that every thread
// shares, and its miss path runs or not depending on what was checked before.
bool is_sanitizer_check(const Instruction &instruction) {
  return instruction.hasMetadata("nosanitize");
}

} // namespace

bool generates_code(const Instruction &instruction) {
  if (isa<PHINode>(instruction))
    return false;
  if (const auto *intrinsic = dyn_cast<IntrinsicInst>(&instruction))
    return !is_silent_intrinsic(intrinsic->getIntrinsicID());
  if (const auto *cast = dyn_cast<BitCastInst>(&instruction))
    return !(cast->getSrcTy()->isPointerTy() && cast->getDestTy()->isPointerTy());
  return true;
}

bool is_metering_runtime_name(StringRef name) {
  return name == symbols::kCommit || name == symbols::kAccountAlloc || name == symbols::kAccountDealloc ||
         name == symbols::kAccountRealloc || name == symbols::kCheckFuel || name == symbols::kFuelExhausted;
}

bool is_metering_runtime_call(const Instruction &instruction) {
  const auto *call = dyn_cast<CallBase>(&instruction);
  if (!call)
    return false;
  const Function *callee = call->getCalledFunction();
  return callee && is_metering_runtime_name(callee->getName());
}

uint64_t block_cost(const BasicBlock &block) {
  if (block.isLandingPad() && ends_process(block))
    return kProcessEndingLandingCost;
  const Instruction *exit_call = return_position_call(block);
  uint64_t cost = 0;
  for (const Instruction &instruction : block) {
    if (&instruction == block.getTerminator())
      break;
    if (&instruction == exit_call || !generates_code(instruction) || is_metering_runtime_call(instruction) ||
        is_sanitizer_check(instruction))
      continue;
    ++cost;
  }
  return cost;
}

} // namespace vorn::metering
