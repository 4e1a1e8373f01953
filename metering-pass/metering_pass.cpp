#include "metering_pass.h"

#include "metering_policy.h"

#include "address_passing.h"
#include "allocator_calls.h"
#include "block_cost.h"
#include "counted_loops.h"
#include "grouped_checks.h"
#include "instrumentation_points.h"
#include "local_copies.h"
#include "metering/metering_symbols.h"
#include "reference_instrumentation.h"
#include "runtime_declarations.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SCCIterator.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/Triple.h"
#include "llvm/Analysis/CFG.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/ValueHandle.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"

using namespace llvm;

namespace vorn::metering {
namespace {

// Functions that stay unmetered although they are the library's own: what
// runs when it is unloaded (after the round's figures are read), and the
// resolvers of indirect functions (target_clones, ifunc), which run while the
// loader relocates the library, before its thread-local storage exists:
// neither they nor anything they call may reach the accumulators. Its
// initialisers are metered like any function: loading is charged to the round.
SmallPtrSet<const Function *, 8> startup_functions(const Module &module) {
  SmallPtrSet<const Function *, 8> found;
  if (const GlobalVariable *list = module.getNamedGlobal("llvm.global_dtors"); list && list->hasInitializer())
    if (const auto *entries = dyn_cast<ConstantArray>(list->getInitializer()))
      for (const Use &entry : entries->operands())
        if (const auto *record = dyn_cast<ConstantStruct>(entry.get()); record && record->getNumOperands() > 1)
          if (const auto *function = dyn_cast<Function>(record->getOperand(1)->stripPointerCasts()))
            found.insert(function);
  SmallVector<const Function *, 8> resolving;
  for (const GlobalIFunc &ifunc : module.ifuncs())
    if (const Function *resolver = ifunc.getResolverFunction(); resolver && found.insert(resolver).second)
      resolving.push_back(resolver);
  while (!resolving.empty()) {
    const Function *function = resolving.pop_back_val();
    for (const BasicBlock &block : *function)
      for (const Instruction &instruction : block)
        if (const auto *call = dyn_cast<CallBase>(&instruction))
          if (const auto *callee = dyn_cast_or_null<Function>(call->getCalledOperand()->stripPointerCasts());
              callee && !callee->isDeclaration() && found.insert(callee).second)
            resolving.push_back(callee);
  }
  return found;
}

bool should_instrument(const Function &function, const SmallPtrSetImpl<const Function *> &startup) {
  if (function.isDeclaration() || function.hasFnAttribute(Attribute::Naked))
    return false;
  StringRef name = function.getName();
  // A sanitizer's own module constructor sets the sanitizer up: its work is
  // the build's, not the plug-in's.
  if (is_metering_runtime_name(name) || startup.count(&function) || name.startswith("__cxx_global_array_dtor") ||
      name.endswith(".module_ctor"))
    return false;
  return true;
}

// A point where both accumulators must hold every charge so far. (A musttail
// call is an exit: its commit takes the pending charges directly.)
bool needs_flush(const Instruction &instruction) {
  if (isa<ResumeInst>(instruction))
    return true;
  const auto *call = dyn_cast<CallBase>(&instruction);
  if (!call || call->isInlineAsm() || isa<IntrinsicInst>(call))
    return false;
  if (const auto *plain = dyn_cast<CallInst>(call); plain && plain->isMustTailCall())
    return false;
  return !calls(call, symbols::kAccountAlloc) && !calls(call, symbols::kAccountDealloc) &&
         !calls(call, symbols::kAccountRealloc);
}

bool holds_flush_point(const BasicBlock &block) {
  for (const Instruction &instruction : block)
    if (needs_flush(instruction))
      return true;
  return false;
}

// One pending accumulator: kept in an alloca while instrumenting, promoted to
// registers at the end.
struct Flush {
  LoadInst *load;
  Instruction *combine;
  StoreInst *store;
};

class FunctionInstrumenter {
public:
  // `addresses_passed`: the function's last two parameters are the
  // accumulators' addresses (address_passing.h).
  FunctionInstrumenter(Function &function, const Runtime &runtime, uint64_t seed, uint64_t bound, bool addresses_passed,
                       FunctionAnalysisManager &analyses)
      : function_(function), runtime_(runtime), seed_(seed), bound_(bound), addresses_passed_(addresses_passed),
        analyses_(analyses), i64_(Type::getInt64Ty(function.getContext())) {}

  void run() {
    allocator_calls_ = allocator_call_sites(function_);
    charges_ = block_charges(function_, seed_);
    exits_ = function_exits(function_);
    take_counted_loops();
    create_pending();
    insert_charges();
    insert_loop_charges();
    insert_flushes();
    insert_bound_checks();
    insert_accounting();
    for (Instruction *exit : exits_)
      insert_commit(exit);
    promote_pending();
    fold_constant_charges();
    sink_charges();
    fold_constant_charges();
    drop_empty_flushes();
    hide_fuel_from_strength_reduction();
    check_once_per_group(function_, grouped_checks_, analyses_);
    pass_own_addresses();
    drop_unused_addresses();
  }

private:
  struct BoundCheck {
    Instruction *at;       // the check goes right before it
    bool with_accumulator; // in a cycle with calls: the accumulator counts too
    bool on_back_edge;     // on a back edge of its own
  };

  // Counted loops lose their per-iteration charge to one on the exit edge.
  void take_counted_loops() {
    SmallVector<CountedLoop, 4> loops =
        prepare_counted_loops(function_, analyses_.getResult<ScalarEvolutionAnalysis>(function_),
                              analyses_.getResult<LoopAnalysis>(function_), holds_flush_point);
    for (const CountedLoop &loop : loops) {
      auto charge = llvm::find_if(charges_, [&](const BlockCharge &c) { return c.block == loop.block; });
      if (charge == charges_.end())
        continue;
      loop_charges_.push_back({loop, *charge});
      charges_.erase(charge);
    }
  }

  // n runs of a block charge n·c and, when n is odd, the constant once. The
  // charge is made on the edge into the loop, before the loop runs: nothing
  // in the loop reads the accumulators, so the next call or return finds the
  // same sums, and a loop whose charge passes the bound is committed (and
  // stopped when the budget cannot pay for it) before it starts.
  void insert_loop_charges() {
    for (const auto &[loop, charge] : loop_charges_) {
      BasicBlock *entering = nullptr;
      for (BasicBlock *predecessor : predecessors(loop.block))
        if (predecessor != loop.block)
          entering = predecessor;
      BasicBlock *entry = SplitEdge(entering, loop.block);
      entry->setName("metering.loop.entry");
      // The trip count was computed on the exit edge from a value known before the loop.
      SmallVector<Instruction *, 2> moved;
      for (Value *part = loop.trip_count; auto *instruction = dyn_cast<Instruction>(part);
           part = instruction->getOperand(0)) {
        if (instruction->getParent() != loop.exit)
          break;
        moved.push_back(instruction);
        if (!isa<CastInst, BinaryOperator>(instruction))
          break;
      }
      for (Instruction *instruction : llvm::reverse(moved))
        instruction->moveBefore(entry->getTerminator());
      IRBuilder<> builder(entry->getTerminator());
      charge_turns(builder, {pending_fuel_, pending_signature_}, loop.trip_count, charge);
      bound_checks_.push_back({entry->getTerminator(), false, false});
    }
  }

  // Every cycle of the control flow passes a check after its block's charge
  // (at the target of each back edge of a depth-first walk: every cycle holds
  // one), and so does the charge of each counted loop: when the fuel that is
  // not yet committed passes half the bound, the charges are committed there.
  // In a cycle without calls that fuel is the pending charge; in one with
  // calls it is the pending charge plus the accumulator, which unmetered
  // callees do not commit. So a thread's uncommitted fuel stays below the
  // bound plus the fuel of the longest path between two checks.
  void insert_bound_checks() {
    if (bound_ == 0)
      return;
    SmallPtrSet<const BasicBlock *, 8> counted;
    for (const auto &[loop, charge] : loop_charges_)
      counted.insert(loop.block);
    // Whether the cycle through a back edge's target holds a call (a flush
    // point): for a loop's header, the loop (an inner loop without calls
    // reads no accumulator even when its outer loop calls); for the target
    // of a cycle no loop analysis sees, its strongly connected component.
    DominatorTree dominators(function_);
    LoopInfo loops(dominators);
    SmallPtrSet<const BasicBlock *, 16> calling_components;
    for (scc_iterator<Function *> scc = scc_begin(&function_); !scc.isAtEnd(); ++scc)
      if (scc.hasCycle() && llvm::any_of(*scc, [](const BasicBlock *block) { return holds_flush_point(*block); }))
        calling_components.insert(scc->begin(), scc->end());
    auto cycle_calls = [&](const BasicBlock *target) {
      if (const Loop *loop = loops.getLoopFor(target); loop && loop->getHeader() == target)
        return llvm::any_of(loop->blocks(), [](const BasicBlock *block) { return holds_flush_point(*block); });
      return calling_components.count(target) != 0;
    };
    SmallVector<std::pair<const BasicBlock *, const BasicBlock *>, 8> back_edges;
    FindFunctionBackedges(function_, back_edges);
    SmallVector<std::tuple<BasicBlock *, BasicBlock *, bool>, 8> edges;
    for (const auto &[from, to] : back_edges)
      if (!counted.count(to))
        edges.emplace_back(const_cast<BasicBlock *>(from), const_cast<BasicBlock *>(to), cycle_calls(to));
    SmallPtrSet<const BasicBlock *, 8> targets;
    for (const auto &[from, to, calls] : edges) {
      // On a back edge of its own, after every charge of the turn, so the
      // turn's charges still fold into one. An edge that cannot be split (a
      // computed goto's, or one of several from one switch) is checked at its
      // target instead, after the target's charge.
      if (isa<BranchInst, SwitchInst>(from->getTerminator()) && llvm::count(successors(from), to) == 1) {
        BasicBlock *edge = SplitEdge(from, to);
        edge->setName("metering.back.edge");
        bound_checks_.push_back({edge->getTerminator(), calls, true});
      } else if (targets.insert(to).second) {
        auto end = charge_ends_.find(to);
        Instruction *at = end != charge_ends_.end() ? end->second->getNextNode() : &*to->getFirstInsertionPt();
        bound_checks_.push_back({at, calls, false});
      }
    }
    for (const BoundCheck &check : bound_checks_) {
      BranchInst *branch = insert_bound_check(check);
      if (check.on_back_edge)
        grouped_checks_.emplace_back(branch);
    }
  }

  BranchInst *insert_bound_check(const BoundCheck &check) {
    LLVMContext &context = function_.getContext();
    BasicBlock *head = check.at->getParent();
    BasicBlock *rest = head->splitBasicBlock(check.at, head->getName() + ".bounded");
    head->getTerminator()->eraseFromParent();
    auto *commit = BasicBlock::Create(context, "metering.bound.commit", &function_, rest);
    IRBuilder<> builder(head);
    Value *uncommitted = builder.CreateLoad(i64_, pending_fuel_);
    if (check.with_accumulator)
      uncommitted = builder.CreateAdd(uncommitted, builder.CreateAlignedLoad(i64_, fuel_address_, Align(8)));
    BranchInst *branch = builder.CreateCondBr(builder.CreateICmpSGT(uncommitted, builder.getInt64(bound_ / 2)), commit,
                                              rest, MDBuilder(context).createBranchWeights(1, 1000000));
    builder.SetInsertPoint(commit);
    flush(builder, pending_fuel_, fuel_address_, Instruction::Add);
    flush(builder, pending_signature_, signature_address_, Instruction::Xor);
    builder.CreateCall(runtime_.commit);
    builder.CreateBr(rest);
    return branch;
  }

  // Runs after the flushes, so each accounting call sits immediately before
  // its allocator call.
  void insert_accounting() {
    for (const AllocatorCallSite &site : allocator_calls_)
      metering::insert_accounting(site, runtime_);
  }

  // The accumulators' addresses, looked up once in the entry block. The empty
  // asm hides that they are thread-local addresses, so the backend keeps them
  // in registers instead of looking them up again in every block.
  Value *accumulator_address(IRBuilder<> &builder, GlobalVariable *accumulator, const char *name) {
    auto *type = FunctionType::get(accumulator->getType(), {accumulator->getType()}, false);
    InlineAsm *opaque = InlineAsm::get(type, "", "=r,0", /*hasSideEffects=*/false);
    return builder.CreateCall(type, opaque, {accumulator}, name);
  }

  void create_pending() {
    BasicBlock &entry = function_.getEntryBlock();
    IRBuilder<> builder(&entry, entry.begin());
    pending_fuel_ = builder.CreateAlloca(i64_, nullptr, "metering.fuel");
    pending_signature_ = builder.CreateAlloca(i64_, nullptr, "metering.signature");
    if (addresses_passed_) {
      fuel_address_ = function_.getArg(function_.arg_size() - 2);
      signature_address_ = function_.getArg(function_.arg_size() - 1);
    } else {
      fuel_address_ = accumulator_address(builder, runtime_.fuel, "metering.fuel.address");
      signature_address_ = accumulator_address(builder, runtime_.signature, "metering.signature.address");
    }
    // The entry block's own charge is the pending value's start.
    uint64_t fuel = 0, signature = 0;
    if (!charges_.empty() && charges_.front().block == &entry) {
      fuel = charges_.front().cost;
      signature = charges_.front().constant;
      charges_.erase(charges_.begin());
    }
    builder.CreateStore(ConstantInt::get(i64_, fuel), pending_fuel_);
    builder.CreateStore(ConstantInt::get(i64_, signature), pending_signature_);
  }

  void insert_charges() {
    for (const BlockCharge &charge : charges_) {
      IRBuilder<> builder(charge.block, charge.block->getFirstInsertionPt());
      const EmittedCharge emitted = charge_once(builder, {pending_fuel_, pending_signature_}, charge);
      charge_ends_[charge.block] = emitted.last;
      charges_left_.insert(emitted.fuel);
      charges_left_.insert(emitted.signature);
    }
  }

  void insert_flushes() {
    SmallVector<Instruction *, 16> points;
    for (BasicBlock &block : function_)
      for (Instruction &instruction : block)
        if (needs_flush(instruction))
          points.push_back(&instruction);
    for (Instruction *point : points) {
      IRBuilder<> builder(point);
      flushes_.push_back(flush(builder, pending_fuel_, fuel_address_, Instruction::Add));
      flushes_.push_back(flush(builder, pending_signature_, signature_address_, Instruction::Xor));
    }
  }

  Flush flush(IRBuilder<> &builder, AllocaInst *pending, Value *accumulator, Instruction::BinaryOps op) {
    Value *value = builder.CreateLoad(i64_, pending);
    LoadInst *current = builder.CreateAlignedLoad(i64_, accumulator, Align(8));
    auto *combined = cast<Instruction>(builder.CreateBinOp(op, current, value));
    StoreInst *store = builder.CreateAlignedStore(combined, accumulator, Align(8));
    builder.CreateStore(builder.getInt64(0), pending);
    return {current, combined, store};
  }

  // The commit, inlined before `exit` with the steps of __commit_tls: the
  // accumulators plus the pending charges are settled, fuel first (drawn from
  // the budget when it is 1 or more; an overdraw ends the process before the
  // signature is mixed), then the signature (mixed in when not 0). Both
  // accumulators are left empty, except a fuel value that is not positive.
  void insert_commit(Instruction *exit) {
    LLVMContext &context = function_.getContext();
    BasicBlock *head = exit->getParent();
    BasicBlock *done = head->splitBasicBlock(exit, "metering.committed");
    head->getTerminator()->eraseFromParent();
    auto *draw = BasicBlock::Create(context, "metering.draw", &function_, done);
    auto *keep = BasicBlock::Create(context, "metering.keep", &function_, done);
    auto *exhausted = BasicBlock::Create(context, "metering.exhausted", &function_, done);
    auto *settle_signature = BasicBlock::Create(context, "metering.settle", &function_, done);
    auto *mix = BasicBlock::Create(context, "metering.mix", &function_, done);
    MDBuilder weights(context);

    IRBuilder<> builder(head);
    Value *fuel = builder.CreateAdd(builder.CreateAlignedLoad(i64_, fuel_address_, Align(8)),
                                    builder.CreateLoad(i64_, pending_fuel_), "metering.commit.fuel");
    Value *signature = builder.CreateXor(builder.CreateAlignedLoad(i64_, signature_address_, Align(8)),
                                         builder.CreateLoad(i64_, pending_signature_), "metering.commit.signature");
    builder.CreateAlignedStore(builder.getInt64(0), signature_address_, Align(8));
    builder.CreateCondBr(builder.CreateICmpSGT(fuel, builder.getInt64(0)), draw, keep,
                         weights.createBranchWeights(1000, 1));

    // Fuel that is not positive stays in the accumulator.
    builder.SetInsertPoint(keep);
    builder.CreateAlignedStore(fuel, fuel_address_, Align(8));
    builder.CreateBr(settle_signature);

    builder.SetInsertPoint(draw);
    builder.CreateAlignedStore(builder.getInt64(0), fuel_address_, Align(8));
    auto [before, overdrawn] = draw_fuel(builder, fuel);
    builder.CreateCondBr(overdrawn, exhausted, settle_signature, weights.createBranchWeights(1, 100000));

    builder.SetInsertPoint(exhausted);
    builder.CreateCall(runtime_.fuel_exhausted, {before});
    builder.CreateUnreachable();

    builder.SetInsertPoint(settle_signature);
    builder.CreateCondBr(builder.CreateICmpNE(signature, builder.getInt64(0)), mix, done,
                         weights.createBranchWeights(1000, 1));

    builder.SetInsertPoint(mix);
    builder.CreateAtomicRMW(AtomicRMWInst::Xor, runtime_.runtime_signature, signature, MaybeAlign(8),
                            AtomicOrdering::Monotonic);
    builder.CreateBr(done);
  }

  // Draws `fuel` (at least 1) from the budget in one relaxed atomic
  // read-modify-write. Returns the budget before the draw and whether the
  // draw left it below zero; the runtime then tells whether this draw took
  // it there (it was 0 or more before) or another one did. On x86-64 the
  // exchange-and-add's own flags say so (less: the exact sign of before - fuel) (`lock xadd` and a branch): the
  // backend would otherwise compare again, on every return. The asm has no
  // tied operands: the backend's tail duplication drops their ties.
  std::pair<Value *, Value *> draw_fuel(IRBuilder<> &builder, Value *fuel) {
    if (Triple(function_.getParent()->getTargetTriple()).getArch() == Triple::x86_64) {
      auto *result = StructType::get(builder.getContext(), {i64_, builder.getInt8Ty()});
      auto *type = FunctionType::get(result, {runtime_.fuel_remaining->getType(), i64_}, false);
      InlineAsm *exchange = InlineAsm::get(type, "movq $3, $0\n\tnegq $0\n\tlock xaddq $0, $2",
                                           "=&r,={@ccl},*m,r,~{memory},~{dirflag},~{fpsr},~{flags}",
                                           /*hasSideEffects=*/true);
      CallInst *drawn = builder.CreateCall(type, exchange, {runtime_.fuel_remaining, fuel}, "metering.drawn");
      drawn->addParamAttr(0, Attribute::get(builder.getContext(), Attribute::ElementType, i64_));
      return {builder.CreateExtractValue(drawn, 0, "metering.before"),
              builder.CreateICmpNE(builder.CreateExtractValue(drawn, 1), builder.getInt8(0), "metering.overdrawn")};
    }
    Value *before = builder.CreateAtomicRMW(AtomicRMWInst::Sub, runtime_.fuel_remaining, fuel, MaybeAlign(8),
                                            AtomicOrdering::Monotonic);
    return {before, builder.CreateICmpSLT(builder.CreateSub(before, fuel), builder.getInt64(0))};
  }

  // Calls of functions that take the addresses pass this function's own.
  void pass_own_addresses() {
    for (auto [accumulator, address] :
         {std::pair(runtime_.fuel, fuel_address_), std::pair(runtime_.signature, signature_address_)})
      for (Use &use : make_early_inc_range(accumulator->uses()))
        if (auto *call = dyn_cast<CallBase>(use.getUser());
            call && call != address && call->getFunction() == &function_)
          use.set(address);
  }

  void drop_unused_addresses() {
    for (Value *address : {fuel_address_, signature_address_})
      if (auto *lookup = dyn_cast<Instruction>(address); lookup && lookup->use_empty())
        lookup->eraseFromParent();
  }

  void promote_pending() {
    DominatorTree dominators(function_);
    PromoteMemToReg({pending_fuel_, pending_signature_}, dominators);
  }

  // After promotion, charges whose pending value is known at build time fold
  // into one constant (and the PHIs joining equal constants vanish), so the
  // code adds one combined charge where the path is fixed.
  void fold_constant_charges() {
    const SimplifyQuery query(function_.getParent()->getDataLayout());
    SmallPtrSet<Instruction *, 32> flush_operations;
    for (const Flush &flush : flushes_)
      flush_operations.insert(flush.combine);
    SmallPtrSetImpl<Instruction *> &charges = charges_left_;
    // A fold can make a PHI's incoming values constant after the PHI's user
    // was visited, so the walk repeats until nothing changes.
    for (bool changed = true; changed;) {
      changed = false;
      SmallVector<WeakTrackingVH, 32> worklist(charges.begin(), charges.end());
      for (BasicBlock &block : function_)
        for (PHINode &phi : block.phis())
          if (phi.getType() == i64_)
            worklist.push_back(&phi);
      while (!worklist.empty()) {
        auto *instruction = dyn_cast_or_null<Instruction>(worklist.pop_back_val());
        if (!instruction || flush_operations.count(instruction))
          continue;
        Value *simpler = SimplifyInstruction(instruction, query);
        if (!simpler && charges.count(instruction))
          simpler = charge_through_phi(*cast<BinaryOperator>(instruction));
        if (!simpler)
          continue;
        changed = true;
        for (User *user : instruction->users())
          if (isa<PHINode, BinaryOperator>(user))
            worklist.push_back(user);
        instruction->replaceAllUsesWith(simpler);
        charges.erase(instruction);
        instruction->eraseFromParent();
      }
    }
  }

  // A charge on a pending value that is known at build time on every path
  // into the block (a constant, or PHIs used by nothing else whose incoming
  // values are known in turn) moves into those PHIs: each predecessor hands
  // over the combined constant and the block carries no charge code. An
  // incoming value that is itself a charge used by nothing else (a loop's
  // latch, say) absorbs the amount into its own constant, so a loop header's
  // charge rides on the latch's one update.
  Value *charge_through_phi(BinaryOperator &charge) {
    auto *pending = dyn_cast<PHINode>(charge.getOperand(0));
    auto *amount = dyn_cast<ConstantInt>(charge.getOperand(1));
    SmallPtrSet<PHINode *, 8> seen;
    folding_ = &charge;
    if (!pending || !amount || !known_on_every_path(pending, &charge, charge.getOpcode(), seen))
      return nullptr;
    Value *combined = combine_into(pending, amount->getValue(), charge.getOpcode());
    charge.setOperand(0, UndefValue::get(i64_));
    erase_unused(pending);
    return combined;
  }

  bool known_on_every_path(Value *value, User *user, unsigned opcode, SmallPtrSetImpl<PHINode *> &seen) {
    if (isa<ConstantInt>(value) || absorbs_charges(value, user, opcode))
      return true;
    auto *phi = dyn_cast<PHINode>(value);
    if (!phi || !phi->hasOneUse() || *phi->user_begin() != user || !seen.insert(phi).second)
      return false;
    for (Value *incoming : phi->incoming_values())
      if (!known_on_every_path(incoming, phi, opcode, seen))
        return false;
    return true;
  }

  // A charge of the same kind with a constant amount, used only by `user`
  // (never the folded charge itself, as in a loop that cannot be left).
  bool absorbs_charges(Value *value, User *user, unsigned opcode) {
    auto *other = dyn_cast<BinaryOperator>(value);
    return other && other != folding_ && other->getOpcode() == opcode && charges_left_.count(other) &&
           isa<ConstantInt>(other->getOperand(1)) && other->hasOneUse() && *other->user_begin() == user;
  }

  Value *combine_into(Value *value, const APInt &amount, unsigned opcode) {
    auto combined_amount = [&](const APInt &value) {
      return opcode == Instruction::Add ? value + amount : value ^ amount;
    };
    if (auto *constant = dyn_cast<ConstantInt>(value))
      return ConstantInt::get(i64_, combined_amount(constant->getValue()));
    if (auto *other = dyn_cast<BinaryOperator>(value)) {
      other->setOperand(1,
                        ConstantInt::get(i64_, combined_amount(cast<ConstantInt>(other->getOperand(1))->getValue())));
      return other;
    }
    auto *phi = cast<PHINode>(value);
    PHINode *combined = PHINode::Create(i64_, phi->getNumIncomingValues(), phi->getName(), phi);
    for (unsigned i = 0; i < phi->getNumIncomingValues(); ++i)
      combined->addIncoming(combine_into(phi->getIncomingValue(i), amount, opcode), phi->getIncomingBlock(i));
    return combined;
  }

  static void erase_unused(PHINode *phi) {
    if (!phi->use_empty())
      return;
    SmallVector<PHINode *, 4> inputs;
    for (Value *incoming : phi->incoming_values())
      if (auto *input = dyn_cast<PHINode>(incoming))
        inputs.push_back(input);
    phi->eraseFromParent();
    for (PHINode *input : inputs)
      erase_unused(input);
  }

  // A charge whose value only feeds other charges of the same kind (a block
  // that branches to blocks that charge in turn, say) moves into them: each
  // of them adds the sum from the charge's own pending value, so every value
  // they hand on is the same and the first block charges nothing. On the
  // paths through a loop's header into its arms this leaves one update per
  // path instead of one per block.
  void sink_charges() {
    for (bool changed = true; changed;) {
      changed = false;
      for (Instruction *charge : SmallVector<Instruction *, 32>(charges_left_.begin(), charges_left_.end())) {
        auto *amount = dyn_cast<ConstantInt>(charge->getOperand(1));
        if (!amount || charge->use_empty() || !all_of(charge->users(), [&](User *user) {
              auto *next = dyn_cast<Instruction>(user);
              return next && next != charge && charges_left_.count(next) && next->getOpcode() == charge->getOpcode() &&
                     next->getOperand(0) == charge && isa<ConstantInt>(next->getOperand(1));
            }))
          continue;
        for (User *user : make_early_inc_range(charge->users())) {
          auto *next = cast<Instruction>(user);
          const APInt &own = cast<ConstantInt>(next->getOperand(1))->getValue();
          next->setOperand(1,
                           ConstantInt::get(i64_, charge->getOpcode() == Instruction::Add ? own + amount->getValue()
                                                                                          : own ^ amount->getValue()));
          next->setOperand(0, charge->getOperand(0));
        }
        charges_left_.erase(charge);
        charge->eraseFromParent();
        changed = true;
      }
    }
  }

  // The pending fuel carried around a loop passes a `freeze` at the header.
  // Otherwise the backend's loop strength reduction, seeing an induction
  // variable in it, keeps extra copies of it stepped in the loop (three more
  // instructions a turn in a search loop). Scalar evolution does not look
  // through a freeze, and it emits no code. (An empty asm with a tied operand
  // hides it as well, but the backend's tail duplication copies such an asm
  // into the predecessors without the tie: a computed goto's dispatch block
  // then adds to whatever the output register held.)
  void hide_fuel_from_strength_reduction() {
    DominatorTree dominators(function_);
    LoopInfo loops(dominators);
    // The joins that carry pending fuel: those reached from a fuel charge.
    SmallPtrSet<PHINode *, 16> carrying;
    SmallVector<Value *, 32> worklist;
    for (Instruction *charge : charges_left_)
      if (charge->getOpcode() == Instruction::Add)
        worklist.push_back(charge);
    while (!worklist.empty())
      for (User *user : worklist.pop_back_val()->users())
        if (auto *phi = dyn_cast<PHINode>(user); phi && carrying.insert(phi).second)
          worklist.push_back(phi);
    for (Loop *loop : loops.getLoopsInPreorder())
      for (PHINode &phi : make_early_inc_range(loop->getHeader()->phis())) {
        if (!carrying.count(&phi) || loop->getHeader()->getFirstInsertionPt() == loop->getHeader()->end())
          continue;
        IRBuilder<> builder(&*loop->getHeader()->getFirstInsertionPt());
        Value *hidden = builder.CreateFreeze(&phi, phi.getName() + ".hidden");
        phi.replaceUsesWithIf(hidden, [&](Use &use) { return use.getUser() != hidden; });
      }
  }

  // Where nothing was charged since the last flush, the flush is dropped.
  void drop_empty_flushes() {
    for (const Flush &flush : flushes_) {
      auto *pending = dyn_cast<ConstantInt>(flush.combine->getOperand(1));
      if (!pending || !pending->isZero())
        continue;
      flush.store->eraseFromParent();
      flush.combine->eraseFromParent();
      flush.load->eraseFromParent();
    }
  }

  Function &function_;
  const Runtime &runtime_;
  uint64_t seed_;
  uint64_t bound_;
  bool addresses_passed_;
  FunctionAnalysisManager &analyses_;
  Type *i64_;
  SmallVector<AllocatorCallSite, 4> allocator_calls_;
  SmallVector<BlockCharge, 16> charges_;
  SmallVector<std::pair<CountedLoop, BlockCharge>, 4> loop_charges_;
  SmallVector<Flush, 16> flushes_;
  SmallVector<BoundCheck, 8> bound_checks_;
  SmallVector<WeakTrackingVH, 8> grouped_checks_;     // checks of loops without calls, kept once per group of turns
  DenseMap<BasicBlock *, Instruction *> charge_ends_; // each charged block's last charge instruction
  SmallPtrSet<Instruction *, 32> charges_left_;       // charge operations not folded away yet
  BinaryOperator *folding_ = nullptr;                 // the charge being moved into its PHIs
  SmallVector<Instruction *, 8> exits_;
  Value *fuel_address_ = nullptr;
  Value *signature_address_ = nullptr;
  AllocaInst *pending_fuel_ = nullptr;
  AllocaInst *pending_signature_ = nullptr;
};

bool refers_to_any(const Constant *value, const SmallPtrSetImpl<const Function *> &functions) {
  if (const auto *function = dyn_cast<Function>(value))
    return functions.count(function) != 0;
  if (isa<GlobalValue>(value))
    return false;
  for (const Use &operand : value->operands())
    if (const auto *constant = dyn_cast<Constant>(operand.get()); constant && refers_to_any(constant, functions))
      return true;
  return false;
}

} // namespace

PreservedAnalyses MeteringPass::run(Module &module, ModuleAnalysisManager &module_analyses) {
  if (policed_ && !check_metering_policy(module))
    return PreservedAnalyses::all();
  FunctionAnalysisManager &analyses =
      module_analyses.getResult<FunctionAnalysisManagerModuleProxy>(module).getManager();
  SmallPtrSet<const Function *, 8> startup = startup_functions(module);
  SmallVector<Function *, 64> targets;
  for (Function &function : module)
    if (should_instrument(function, startup))
      targets.push_back(&function);
  if (targets.empty())
    return PreservedAnalyses::all();

  // Widening replaces functions, and instrumenting changes every target:
  // nothing cached about them before holds (the pass preserves nothing).
  analyses.clear();
  Runtime runtime = declare_runtime(module);
  const bool reference = form_ == InstrumentationForm::Reference;
  SmallPtrSet<Function *, 32> addresses_passed;
  if (!reference)
    addresses_passed = pass_addresses_to_local_functions(targets, runtime.fuel, runtime.signature);
  SmallPtrSet<const Function *, 32> instrumented;
  for (Function *function : targets) {
    if (reference)
      instrument_for_reference(*function, runtime, seed_);
    else
      FunctionInstrumenter(*function, runtime, seed_, bound_, addresses_passed.count(function) != 0, analyses).run();
    analyses.clear(*function, function->getName());
    instrumented.insert(function);
    if (mergeable(*function))
      keep_apart(*function);
  }
  // Constant tables (vtables above all) that point at a metered copy stay
  // with it: otherwise the linker may keep another unit's table and virtual
  // calls on objects built by metered code would leave the metered copies.
  for (GlobalVariable &variable : module.globals())
    if (variable.isConstant() && variable.hasInitializer() && mergeable(variable) &&
        refers_to_any(variable.getInitializer(), instrumented))
      keep_apart(variable);
  for (GlobalAlias &alias : module.aliases())
    if (const auto *target = dyn_cast_or_null<Function>(alias.getAliaseeObject());
        target && instrumented.count(target) && mergeable(alias))
      keep_apart(alias);
  return PreservedAnalyses::none();
}

} // namespace vorn::metering
