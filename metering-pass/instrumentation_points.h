// Where a metered function is charged, committed and accounted: the charge
// of each block, the exits that commit and the allocator calls. Both the
// metering pass and its reference form instrument the same points.
#pragma once

#include <cstdint>
#include <utility>

#include "allocator_calls.h"
#include "runtime_declarations.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"

namespace llvm {
class BasicBlock;
class CallBase;
class Function;
class Instruction;
} // namespace llvm

namespace vorn::metering {

struct BlockCharge {
  llvm::BasicBlock *block;
  uint64_t cost;
  uint64_t constant;
};

// Blocks that cost at least 1, in function order. Costs are taken from the
// code as it came, before any instrumentation.
llvm::SmallVector<BlockCharge, 16> block_charges(llvm::Function &function, uint64_t seed);

// Every normal return and every musttail call, unless the code calls
// __commit_tls itself right before returning (the entry point does).
llvm::SmallVector<llvm::Instruction *, 8> function_exits(llvm::Function &function);

using AllocatorCallSite = std::pair<llvm::CallBase *, AllocatorCall>;
llvm::SmallVector<AllocatorCallSite, 4> allocator_call_sites(llvm::Function &function);

// Inserts the accounting call right before the allocator call.
void insert_accounting(const AllocatorCallSite &site, const Runtime &runtime);

bool calls(const llvm::Instruction *instruction, llvm::StringRef name);

} // namespace vorn::metering
