#include "kernel_commit.h"

#include "device_totals.h"

#include "llvm/IR/Constants.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/IntrinsicsNVPTX.h"
#include "llvm/IR/Module.h"

using namespace llvm;

namespace vorn::kernel_metering {
namespace {

// A 64-bit butterfly shuffle as two 32-bit ones.
Value *shuffle_xor(IRBuilder<> &builder, Function *shuffle, Value *value, Value *lane_mask) {
  Type *i32 = builder.getInt32Ty();
  Type *i64 = builder.getInt64Ty();
  Value *all = builder.getInt32(~0u);
  Value *clamp = builder.getInt32(31);
  Value *low = builder.CreateTrunc(value, i32);
  Value *high = builder.CreateTrunc(builder.CreateLShr(value, 32), i32);
  Value *other_low = builder.CreateCall(shuffle, {all, low, lane_mask, clamp});
  Value *other_high = builder.CreateCall(shuffle, {all, high, lane_mask, clamp});
  return builder.CreateOr(builder.CreateShl(builder.CreateZExt(other_high, i64), 32),
                          builder.CreateZExt(other_low, i64));
}

// entry -> [warp (loop) -> leader ->] add -> charge -> done: `add` receives
// the amounts to add from the entry (the thread's own) and, for the warp
// commit, from lane 0 of a full warp.
void define_commit(Module &module, Function &commit, CommitKind kind) {
  LLVMContext &context = module.getContext();
  Value *fuel = commit.getArg(0);
  Value *signature = commit.getArg(1);
  auto *entry = BasicBlock::Create(context, "entry", &commit);
  auto *warp = kind == CommitKind::Warp ? BasicBlock::Create(context, "warp", &commit) : nullptr;
  auto *add = BasicBlock::Create(context, "add", &commit);
  auto *charge = BasicBlock::Create(context, "charge", &commit);
  auto *done = BasicBlock::Create(context, "done", &commit);

  IRBuilder<> builder(entry);
  Value *warp_fuel = nullptr;
  Value *warp_signature = nullptr;
  if (warp) {
    // LLVM 14 has no intrinsic for the lanes running together: PTX 6.2's instruction.
    auto *activemask = InlineAsm::get(FunctionType::get(builder.getInt32Ty(), false), "activemask.b32 $0;", "=r",
                                      /*hasSideEffects=*/true);
    Value *active = builder.CreateCall(activemask);
    builder.CreateCondBr(builder.CreateICmpEQ(active, builder.getInt32(~0u)), warp, add);

    // Five butterfly steps (lane masks 16, 8, 4, 2, 1), as a loop: the
    // commit is in every metered module once, and short.
    builder.SetInsertPoint(warp);
    Function *shuffle = Intrinsic::getDeclaration(&module, Intrinsic::nvvm_shfl_sync_bfly_i32);
    PHINode *lane_mask = builder.CreatePHI(builder.getInt32Ty(), 2, "lane_mask");
    PHINode *partial_fuel = builder.CreatePHI(builder.getInt64Ty(), 2, "warp_fuel");
    PHINode *partial_signature = builder.CreatePHI(builder.getInt64Ty(), 2, "warp_signature");
    lane_mask->addIncoming(builder.getInt32(16), entry);
    partial_fuel->addIncoming(fuel, entry);
    partial_signature->addIncoming(signature, entry);
    warp_fuel = builder.CreateAdd(partial_fuel, shuffle_xor(builder, shuffle, partial_fuel, lane_mask));
    warp_signature = builder.CreateXor(partial_signature, shuffle_xor(builder, shuffle, partial_signature, lane_mask));
    Value *next_mask = builder.CreateLShr(lane_mask, 1);
    lane_mask->addIncoming(next_mask, warp);
    partial_fuel->addIncoming(warp_fuel, warp);
    partial_signature->addIncoming(warp_signature, warp);
    auto *leader = BasicBlock::Create(context, "leader", &commit, add);
    builder.CreateCondBr(builder.CreateICmpEQ(next_mask, builder.getInt32(0)), leader, warp);

    builder.SetInsertPoint(leader);
    Value *lane = builder.CreateCall(Intrinsic::getDeclaration(&module, Intrinsic::nvvm_read_ptx_sreg_laneid));
    builder.CreateCondBr(builder.CreateICmpEQ(lane, builder.getInt32(0)), add, done);
    warp = leader;
  } else {
    builder.CreateBr(add);
  }

  builder.SetInsertPoint(add);
  PHINode *amount = builder.CreatePHI(builder.getInt64Ty(), 2, "fuel");
  PHINode *mixed = builder.CreatePHI(builder.getInt64Ty(), 2, "signature");
  amount->addIncoming(fuel, entry);
  mixed->addIncoming(signature, entry);
  if (warp) {
    amount->addIncoming(warp_fuel, warp);
    mixed->addIncoming(warp_signature, warp);
  }
  builder.CreateCondBr(builder.CreateICmpNE(builder.CreateOr(amount, mixed), builder.getInt64(0)), charge, done);

  builder.SetInsertPoint(charge);
  builder.CreateAtomicRMW(AtomicRMWInst::Add, device_total(module, kFuelTotal), amount, MaybeAlign(8),
                          AtomicOrdering::Monotonic);
  builder.CreateAtomicRMW(AtomicRMWInst::Xor, device_total(module, kSignatureTotal), mixed, MaybeAlign(8),
                          AtomicOrdering::Monotonic);
  builder.CreateBr(done);

  builder.SetInsertPoint(done);
  builder.CreateRetVoid();
}

} // namespace

bool parse_commit_kind(StringRef text, CommitKind &kind) {
  if (text == "warp")
    kind = CommitKind::Warp;
  else if (text == "atomic")
    kind = CommitKind::Atomic;
  else
    return false;
  return true;
}

PreservedAnalyses KernelCommitPass::run(Module &module, ModuleAnalysisManager &) {
  Function *commit = module.getFunction(kCommit);
  if (!commit || !commit->isDeclaration())
    return PreservedAnalyses::all();
  commit->setLinkage(GlobalValue::InternalLinkage);
  // One copy of the shuffles; the atomic commit is small enough to inline.
  if (kind_ == CommitKind::Warp)
    commit->addFnAttr(Attribute::NoInline);
  define_commit(module, *commit, kind_);
  return PreservedAnalyses::none();
}

} // namespace vorn::kernel_metering
