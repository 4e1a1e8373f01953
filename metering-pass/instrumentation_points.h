// Where a metered function is committed and accounted (the charge of each
// block is charge_emitter.h's): the exits that commit and the allocator
// calls. Both the
// metering pass and its reference form instrument the same points.
#pragma once

#include <cstdint>
#include <utility>

#include "allocator_calls.h"
#include "charge_emitter.h"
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

// Every normal return and every musttail call, unless the code calls
// __commit_tls itself right before returning (the entry point does).
llvm::SmallVector<llvm::Instruction *, 8> function_exits(llvm::Function &function);

using AllocatorCallSite = std::pair<llvm::CallBase *, AllocatorCall>;
llvm::SmallVector<AllocatorCallSite, 4> allocator_call_sites(llvm::Function &function);

// Inserts the accounting call right before the allocator call.
void insert_accounting(const AllocatorCallSite &site, const Runtime &runtime);

bool calls(const llvm::Instruction *instruction, llvm::StringRef name);

} // namespace vorn::metering
