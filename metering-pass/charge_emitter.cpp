#include "charge_emitter.h"

#include "block_constant.h"
#include "block_cost.h"

#include "llvm/IR/Function.h"
#include "llvm/IR/Instructions.h"

using namespace llvm;

namespace vorn::metering {
namespace {

EmittedCharge store_charge(IRBuilder<> &builder, const PendingCharges &pending, Value *fuel, Value *signature) {
  builder.CreateStore(fuel, pending.fuel);
  StoreInst *last = builder.CreateStore(signature, pending.signature);
  return {cast<Instruction>(fuel), cast<Instruction>(signature), last};
}

} // namespace

SmallVector<BlockCharge, 16> block_charges(Function &function, uint64_t seed) {
  SmallVector<BlockCharge, 16> charges;
  unsigned index = 0;
  for (BasicBlock &block : function) {
    uint64_t cost = block_cost(block);
    if (cost > 0 && block.getFirstInsertionPt() != block.end())
      charges.push_back({&block, cost, block_constant(seed, function.getName(), index)});
    ++index;
  }
  return charges;
}

EmittedCharge charge_once(IRBuilder<> &builder, const PendingCharges &pending, const BlockCharge &charge) {
  Type *i64 = builder.getInt64Ty();
  Value *fuel = builder.CreateAdd(builder.CreateLoad(i64, pending.fuel), builder.getInt64(charge.cost));
  Value *signature = builder.CreateXor(builder.CreateLoad(i64, pending.signature), builder.getInt64(charge.constant));
  return store_charge(builder, pending, fuel, signature);
}

EmittedCharge charge_turns(IRBuilder<> &builder, const PendingCharges &pending, Value *turns,
                           const BlockCharge &charge) {
  Type *i64 = builder.getInt64Ty();
  Value *fuel =
      builder.CreateAdd(builder.CreateLoad(i64, pending.fuel), builder.CreateMul(turns, builder.getInt64(charge.cost)));
  Value *odd = builder.CreateTrunc(turns, builder.getInt1Ty());
  Value *signature =
      builder.CreateXor(builder.CreateLoad(i64, pending.signature),
                        builder.CreateSelect(odd, builder.getInt64(charge.constant), builder.getInt64(0)));
  return store_charge(builder, pending, fuel, signature);
}

} // namespace vorn::metering
