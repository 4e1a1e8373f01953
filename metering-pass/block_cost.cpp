#include "block_cost.h"

#include <algorithm>

#include "metering/metering_symbols.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/BasicBlock.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InlineAsm.h"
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
bool is_sanitizer_check(const Instruction &instruction) { return instruction.hasMetadata("nosanitize"); }

// Lanes of the widest vector an instruction reads or writes (1 for scalars).
uint64_t vector_lanes(const Instruction &instruction) {
  uint64_t lanes = 1;
  auto widen_to = [&](const Type *type) {
    if (const auto *vector = dyn_cast<VectorType>(type))
      lanes = std::max<uint64_t>(lanes, vector->getElementCount().getKnownMinValue());
  };
  widen_to(instruction.getType());
  for (const Use &operand : instruction.operands())
    widen_to(operand->getType());
  return lanes;
}

// Moving one lane in or out, reinterpreting the bits and calling a function
// are one operation whatever the vector's width.
bool costs_one_operation(const Instruction &instruction) {
  if (isa<ExtractElementInst, InsertElementInst, BitCastInst>(instruction))
    return true;
  const auto *call = dyn_cast<CallBase>(&instruction);
  return call && !isa<IntrinsicInst>(call);
}

// One side of a sanitizer check's diamond: entered only from the check's
// branch and going straight on to where the other side goes. The optimiser
// moves program instructions into both sides (a value reloaded on the miss
// path, rematerialised on the hit path), so which side runs, and what it
// would charge, depends on the check's process-wide state: both sides are
// part of the check.
bool is_sanitizer_check_side(const BasicBlock &block) {
  const BasicBlock *check = block.getSinglePredecessor();
  const BasicBlock *join = block.getSingleSuccessor();
  if (!check || !join)
    return false;
  const auto *branch = dyn_cast<BranchInst>(check->getTerminator());
  if (!branch || !branch->isConditional() || !is_sanitizer_check(*branch))
    return false;
  for (const BasicBlock *other : successors(check))
    if (other != &block && (other == join || other->getSingleSuccessor() == join))
      return true;
  return false;
}

} // namespace

uint64_t inline_asm_instructions(StringRef text) {
  uint64_t count = 0;
  SmallVector<StringRef, 8> lines;
  text.split(lines, '\n');
  for (StringRef line : lines) {
    line = line.split('#').first; // a comment runs to the end of the line
    SmallVector<StringRef, 4> statements;
    line.split(statements, ';');
    for (StringRef statement : statements) {
      statement = statement.trim();
      // Leading labels ("1:", "loop:") emit nothing themselves.
      for (size_t colon; (colon = statement.find(':')) != StringRef::npos &&
                         statement.take_front(colon).find_first_of(" \t,(%$") == StringRef::npos;)
        statement = statement.drop_front(colon + 1).trim();
      if (!statement.empty() && !statement.startswith("."))
        ++count;
    }
  }
  return count;
}

uint64_t instruction_cost(const Instruction &instruction) {
  if (!generates_code(instruction) || is_metering_runtime_call(instruction) || is_sanitizer_check(instruction))
    return 0;
  if (const auto *call = dyn_cast<CallBase>(&instruction); call && call->isInlineAsm())
    return inline_asm_instructions(cast<InlineAsm>(call->getCalledOperand())->getAsmString());
  return costs_one_operation(instruction) ? 1 : vector_lanes(instruction);
}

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
  if (is_sanitizer_check_side(block))
    return 0;
  const Instruction *exit_call = return_position_call(block);
  uint64_t cost = 0;
  for (const Instruction &instruction : block) {
    if (&instruction == block.getTerminator())
      break;
    if (&instruction != exit_call)
      cost += instruction_cost(instruction);
  }
  return cost;
}

} // namespace vorn::metering
