/*
 * Writes the metering straight into each charged block: load, update and store both thread-local
 * accumulators, then account allocator calls and commit at the exits. All places to instrument are
 * gathered before the first insertion, so the inserted code is neither charged nor accounted
 * itself.
 */
#include "reference_instrumentation.h"

#include "instrumentation_points.h"

#include "llvm/IR/IRBuilder.h"

using namespace llvm;

namespace vorn::metering {

void instrument_for_reference(Function &function, const Runtime &runtime, uint64_t seed) {
  const SmallVector<AllocatorCallSite, 4> sites = allocator_call_sites(function);
  const SmallVector<BlockCharge, 16> charges = block_charges(function, seed);
  const SmallVector<Instruction *, 8> exits = function_exits(function);
  for (const BlockCharge &charge : charges) {
    // The first insertion point lies after any phi nodes, which must stay at the block's head.
    IRBuilder<> builder(charge.block, charge.block->getFirstInsertionPt());
    Type *i64 = builder.getInt64Ty();
    builder.CreateStore(builder.CreateAdd(builder.CreateLoad(i64, runtime.fuel), builder.getInt64(charge.cost)),
                        runtime.fuel);
    builder.CreateStore(
        builder.CreateXor(builder.CreateLoad(i64, runtime.signature), builder.getInt64(charge.constant)),
        runtime.signature);
  }
  for (const AllocatorCallSite &site : sites)
    insert_accounting(site, runtime);
  for (Instruction *exit : exits)
    IRBuilder<>(exit).CreateCall(runtime.commit);
}

} // namespace vorn::metering
