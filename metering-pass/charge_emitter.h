// The charges both metering passes make, host code and kernels alike: which
// blocks charge (the cost rule, block_cost.h, and the block constants,
// block_constant.h), and the code of one charge on a function's two pending
// accumulators (allocas, promoted to registers once the function is
// instrumented): one entry of a block, or n entries of a counted loop's
// block at once.
#pragma once

#include <cstdint>

#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/IRBuilder.h"

namespace vorn::metering {

struct BlockCharge {
  llvm::BasicBlock *block;
  uint64_t cost;
  uint64_t constant;
};

// Blocks that cost at least 1, in function order. Costs are taken from the
// code as it came, before any instrumentation.
llvm::SmallVector<BlockCharge, 16> block_charges(llvm::Function &function, uint64_t seed);

struct PendingCharges {
  llvm::AllocaInst *fuel;
  llvm::AllocaInst *signature;
};

struct EmittedCharge {
  llvm::Instruction *fuel;      // the pending fuel after the charge
  llvm::Instruction *signature; // the pending signature after it
  llvm::StoreInst *last;        // the charge's last instruction
};

// One entry of the block: fuel + cost, signature ^ constant.
EmittedCharge charge_once(llvm::IRBuilder<> &builder, const PendingCharges &pending, const BlockCharge &charge);

// `turns` entries of the block (a counted loop's): fuel + turns·cost, and
// the constant when `turns` is odd.
EmittedCharge charge_turns(llvm::IRBuilder<> &builder, const PendingCharges &pending, llvm::Value *turns,
                           const BlockCharge &charge);

} // namespace vorn::metering
