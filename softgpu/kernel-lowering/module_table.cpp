// The kernels' runners and the table the driver reads.
#include "lowering_steps.h"
#include "metering/kernel_metering_symbols.h"
#include "softgpu/kernel_abi.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Intrinsics.h"

using namespace llvm;

namespace vorn::kernel {

namespace {

constexpr unsigned kGlobalAddressSpace = 1, kConstantAddressSpace = 4;

// The kernel's arguments from the array of pointers to parameter values.
SmallVector<Value *, 8> load_arguments(IRBuilder<> &b, Function &kernel, Value *params) {
  SmallVector<Value *, 8> args;
  for (unsigned i = 1; i < kernel.arg_size(); ++i) {
    Argument *param = kernel.getArg(i);
    Value *slot = b.CreateConstInBoundsGEP1_64(b.getInt8PtrTy(), params, i - 1);
    Value *value = b.CreateLoad(b.getInt8PtrTy(), slot);
    if (param->hasByValAttr())
      args.push_back(b.CreateBitCast(value, param->getType())); // the call copies it
    else
      args.push_back(b.CreateLoad(param->getType(), b.CreateBitCast(value, param->getType()->getPointerTo())));
  }
  return args;
}

CallInst *call_kernel(IRBuilder<> &b, Function &kernel, Value *thread, ArrayRef<Value *> args) {
  SmallVector<Value *, 8> all{thread};
  all.append(args.begin(), args.end());
  CallInst *call = b.CreateCall(&kernel, all);
  call->setAttributes(kernel.getAttributes());
  return call;
}

// Metered kernels (kernel-metering-pass) add each thread's fuel and signature
// to its VornThread; the runners add those to the module's totals, the block
// runner once per block (its one VornThread serves the block's threads in
// turn), the thread runner once per thread. Unmetered modules have no totals.
void reset_charges(IRBuilder<> &b, const AbiTypes &types, Value *thread) {
  b.CreateStore(b.getInt64(0), b.CreateStructGEP(types.thread, thread, thread_fuel));
  b.CreateStore(b.getInt64(0), b.CreateStructGEP(types.thread, thread, thread_signature));
}

void add_charges_to_totals(IRBuilder<> &b, Module &module, const AbiTypes &types, Value *thread) {
  GlobalVariable *fuel_total = module.getNamedGlobal(kernel_metering::kFuelTotal);
  GlobalVariable *signature_total = module.getNamedGlobal(kernel_metering::kSignatureTotal);
  if (!fuel_total || !signature_total)
    return;
  Value *fuel = b.CreateLoad(b.getInt64Ty(), b.CreateStructGEP(types.thread, thread, thread_fuel));
  Value *signature = b.CreateLoad(b.getInt64Ty(), b.CreateStructGEP(types.thread, thread, thread_signature));
  Function *function = b.GetInsertBlock()->getParent();
  auto *add = BasicBlock::Create(module.getContext(), "charge", function);
  auto *after = BasicBlock::Create(module.getContext(), "charged", function);
  b.CreateCondBr(b.CreateICmpNE(b.CreateOr(fuel, signature), b.getInt64(0)), add, after);
  b.SetInsertPoint(add);
  b.CreateAtomicRMW(AtomicRMWInst::Add, fuel_total, fuel, MaybeAlign(8), AtomicOrdering::Monotonic);
  b.CreateAtomicRMW(AtomicRMWInst::Xor, signature_total, signature, MaybeAlign(8), AtomicOrdering::Monotonic);
  reset_charges(b, types, thread);
  b.CreateBr(after);
  b.SetInsertPoint(after);
}

// void run_thread(i8** params, thread*)
Function *emit_thread_runner(Module &module, Function &kernel, const AbiTypes &types) {
  LLVMContext &c = module.getContext();
  auto *type = FunctionType::get(Type::getVoidTy(c), {Type::getInt8PtrTy(c)->getPointerTo(), types.thread_ptr}, false);
  auto *runner = Function::Create(type, GlobalValue::InternalLinkage, kernel.getName() + ".vorn.thread", module);
  IRBuilder<> b(BasicBlock::Create(c, "", runner));
  reset_charges(b, types, runner->getArg(1));
  call_kernel(b, kernel, runner->getArg(1), load_arguments(b, kernel, runner->getArg(0)));
  add_charges_to_totals(b, module, types, runner->getArg(1));
  b.CreateRetVoid();
  return runner;
}

// A counted loop: `body(index)` runs for index in [begin, end); the builder ends after the loop.
template <typename Body> void emit_loop(IRBuilder<> &b, Value *begin, Value *end, Body body) {
  Function *function = b.GetInsertBlock()->getParent();
  LLVMContext &c = function->getContext();
  BasicBlock *before = b.GetInsertBlock();
  auto *head = BasicBlock::Create(c, "loop", function);
  auto *inside = BasicBlock::Create(c, "body", function);
  auto *after = BasicBlock::Create(c, "after", function);
  b.CreateBr(head);
  b.SetInsertPoint(head);
  PHINode *index = b.CreatePHI(begin->getType(), 2);
  index->addIncoming(begin, before);
  b.CreateCondBr(b.CreateICmpULT(index, end), inside, after);
  b.SetInsertPoint(inside);
  body(index);
  Value *next = b.CreateAdd(index, ConstantInt::get(begin->getType(), 1));
  index->addIncoming(next, b.GetInsertBlock());
  b.CreateBr(head);
  b.SetInsertPoint(after);
}

// Calls body(linear) for each thread of the block, x fastest, with the
// thread's indices stored in `thread`.
template <typename Body>
void for_each_thread(IRBuilder<> &b, const AbiTypes &types, Value *thread, Value *threads_x, Value *threads_y,
                     Value *threads_z, Body body) {
  emit_loop(b, b.getInt32(0), threads_z, [&](Value *z) {
    b.CreateStore(z, b.CreateStructGEP(types.thread, thread, thread_z));
    emit_loop(b, b.getInt32(0), threads_y, [&](Value *y) {
      b.CreateStore(y, b.CreateStructGEP(types.thread, thread, thread_y));
      Value *row = b.CreateMul(threads_x, b.CreateAdd(y, b.CreateMul(threads_y, z)));
      emit_loop(b, b.getInt32(0), threads_x, [&](Value *x) {
        Value *linear = b.CreateAdd(row, x);
        b.CreateStore(x, b.CreateStructGEP(types.thread, thread, thread_x));
        b.CreateStore(linear, b.CreateStructGEP(types.thread, thread, thread_linear));
        body(linear);
      });
    });
  });
}

// void run_blocks(i8** params, block*, i64 first, i64 end): blocks in turn,
// their threads x fastest, the kernel called (and inlined) for each.
Function *emit_block_runner(Module &module, Function &kernel, const AbiTypes &types) {
  LLVMContext &c = module.getContext();
  Type *i64 = Type::getInt64Ty(c);
  auto *type =
      FunctionType::get(Type::getVoidTy(c), {Type::getInt8PtrTy(c)->getPointerTo(), types.block_ptr, i64, i64}, false);
  auto *runner = Function::Create(type, GlobalValue::InternalLinkage, kernel.getName() + ".vorn.blocks", module);
  IRBuilder<> b(BasicBlock::Create(c, "", runner));
  Value *block = runner->getArg(1);
  Value *thread = b.CreateAlloca(types.thread);
  const SmallVector<Value *, 8> args = load_arguments(b, kernel, runner->getArg(0));
  auto dim = [&](BlockField field, unsigned component) {
    return b.CreateStructGEP(types.dim3, b.CreateStructGEP(types.block, block, field), component);
  };
  Value *grid_x = b.CreateZExt(b.CreateLoad(b.getInt32Ty(), dim(grid_dim, 0)), i64);
  Value *grid_y = b.CreateZExt(b.CreateLoad(b.getInt32Ty(), dim(grid_dim, 1)), i64);
  Value *threads_x = b.CreateLoad(b.getInt32Ty(), dim(block_dim, 0));
  Value *threads_y = b.CreateLoad(b.getInt32Ty(), dim(block_dim, 1));
  Value *threads_z = b.CreateLoad(b.getInt32Ty(), dim(block_dim, 2));
  b.CreateStore(block, b.CreateStructGEP(types.thread, thread, thread_block));
  reset_charges(b, types, thread);
  emit_loop(b, runner->getArg(2), runner->getArg(3), [&](Value *linear) {
    Value *rest = b.CreateUDiv(linear, grid_x);
    b.CreateStore(b.CreateTrunc(b.CreateURem(linear, grid_x), b.getInt32Ty()), dim(block_index, 0));
    b.CreateStore(b.CreateTrunc(b.CreateURem(rest, grid_y), b.getInt32Ty()), dim(block_index, 1));
    b.CreateStore(b.CreateTrunc(b.CreateUDiv(rest, grid_y), b.getInt32Ty()), dim(block_index, 2));
    for_each_thread(b, types, thread, threads_x, threads_y, threads_z,
                    [&](Value *) { call_kernel(b, kernel, thread, args); });
    add_charges_to_totals(b, module, types, thread);
  });
  b.CreateRetVoid();
  return runner;
}

// The most barriers for which each region gets a loop of its own over the
// threads; past it, rounds after the first take the general loop.
constexpr unsigned kMostRegionLoops = 32;

// void run_loops(i8** params, block*, i64 first, i64 end, i8* frames): the
// blocks in turn, each in rounds: every thread that has not ended runs its
// region (the kernel's region function, inlined) to its next barrier or end;
// the barrier's value goes to all at the next round. When every thread
// stopped at the same barrier, the next round runs that one region for all
// (a loop LLVM may vectorise); otherwise each thread resumes where it stopped.
Function *emit_loop_runner(Module &module, const Kernel &kernel, const AbiTypes &types) {
  LLVMContext &c = module.getContext();
  Type *i64 = Type::getInt64Ty(c), *i32 = Type::getInt32Ty(c);
  Function &regions = *kernel.regions;
  auto *type = FunctionType::get(
      Type::getVoidTy(c), {Type::getInt8PtrTy(c)->getPointerTo(), types.block_ptr, i64, i64, Type::getInt8PtrTy(c)},
      false);
  auto *runner =
      Function::Create(type, GlobalValue::InternalLinkage, kernel.function->getName() + ".vorn.loops", module);
  runner->addParamAttr(4, Attribute::NoAlias);
  IRBuilder<> b(BasicBlock::Create(c, "", runner));
  Value *block = runner->getArg(1), *frames = runner->getArg(4);
  Value *thread = b.CreateAlloca(types.thread);
  auto *states_type = ArrayType::get(i32, 1024);
  Value *states = b.CreateAlloca(states_type);
  auto counter = [&](const char *name) { return b.CreateAlloca(i32, nullptr, name); };
  Value *arrived = counter("arrived"), *votes = counter("votes"), *kinds = counter("kinds");
  Value *lowest = counter("lowest"), *highest = counter("highest"), *uniform = counter("uniform");
  Value *value = counter("value");
  const SmallVector<Value *, 8> args = load_arguments(b, *kernel.function, runner->getArg(0));
  auto dim = [&](BlockField field, unsigned component) {
    return b.CreateStructGEP(types.dim3, b.CreateStructGEP(types.block, block, field), component);
  };
  Value *grid_x = b.CreateZExt(b.CreateLoad(i32, dim(grid_dim, 0)), i64);
  Value *grid_y = b.CreateZExt(b.CreateLoad(i32, dim(grid_dim, 1)), i64);
  Value *threads_x = b.CreateLoad(i32, dim(block_dim, 0));
  Value *threads_y = b.CreateLoad(i32, dim(block_dim, 1));
  Value *threads_z = b.CreateLoad(i32, dim(block_dim, 2));
  Value *lanes = b.CreateMul(b.CreateZExt(threads_x, i64),
                             b.CreateMul(b.CreateZExt(threads_y, i64), b.CreateZExt(threads_z, i64)));
  b.CreateStore(block, b.CreateStructGEP(types.thread, thread, thread_block));
  reset_charges(b, types, thread);

  // One thread's run of its region: the state it stopped in, and the tallies.
  auto run_region = [&](Value *linear, Value *resume) {
    SmallVector<Value *, 12> all{thread};
    all.append(args.begin(), args.end());
    all.append({frames, b.CreateZExt(linear, i64), lanes, resume, b.CreateZExt(b.CreateLoad(i32, value), i64),
                ConstantPointerNull::get(Type::getInt8PtrTy(c))});
    Value *code = b.CreateCall(&regions, all);
    return code;
  };
  auto tally = [&](Value *linear, Value *code) {
    b.CreateStore(code, b.CreateInBoundsGEP(states_type, states, {b.getInt32(0), linear}));
    auto add = [&](Value *counter, Value *amount) {
      b.CreateStore(b.CreateAdd(b.CreateLoad(i32, counter), amount), counter);
    };
    add(arrived, b.CreateZExt(b.CreateICmpNE(code, b.getInt32(0)), i32));
    add(votes, b.CreateAnd(b.CreateLShr(code, kRegionVoteShift), 1));
    b.CreateStore(b.CreateOr(b.CreateLoad(i32, kinds), b.CreateAnd(b.CreateLShr(code, kRegionKindShift), 3)), kinds);
    Value *id = b.CreateAnd(code, kRegionBarrierMask);
    b.CreateStore(b.CreateBinaryIntrinsic(Intrinsic::umin, b.CreateLoad(i32, lowest), id), lowest);
    b.CreateStore(b.CreateBinaryIntrinsic(Intrinsic::umax, b.CreateLoad(i32, highest), id), highest);
  };

  emit_loop(b, runner->getArg(2), runner->getArg(3), [&](Value *linear_block) {
    Value *rest = b.CreateUDiv(linear_block, grid_x);
    b.CreateStore(b.CreateTrunc(b.CreateURem(linear_block, grid_x), i32), dim(block_index, 0));
    b.CreateStore(b.CreateTrunc(b.CreateURem(rest, grid_y), i32), dim(block_index, 1));
    b.CreateStore(b.CreateTrunc(b.CreateUDiv(rest, grid_y), i32), dim(block_index, 2));
    b.CreateStore(b.getInt32(0), uniform);
    b.CreateStore(b.getInt32(0), value);
    auto *round = BasicBlock::Create(c, "round", runner);
    auto *counted = BasicBlock::Create(c, "counted", runner);
    auto *ended = BasicBlock::Create(c, "ended", runner);
    b.CreateBr(round);

    b.SetInsertPoint(round);
    for (Value *counter : {arrived, votes, kinds, highest})
      b.CreateStore(b.getInt32(0), counter);
    b.CreateStore(b.getInt32(~0u), lowest);
    auto *general = BasicBlock::Create(c, "general", runner);
    const unsigned specialised = kernel.barriers <= kMostRegionLoops ? kernel.barriers : 0;
    SwitchInst *which = b.CreateSwitch(b.CreateLoad(i32, uniform), general, specialised + 1);
    for (unsigned resume = 0; resume <= specialised; ++resume) {
      auto *loop = BasicBlock::Create(c, "region", runner);
      which->addCase(b.getInt32(resume), loop);
      b.SetInsertPoint(loop);
      for_each_thread(b, types, thread, threads_x, threads_y, threads_z,
                      [&](Value *linear) { tally(linear, run_region(linear, b.getInt32(resume))); });
      b.CreateBr(counted);
    }
    b.SetInsertPoint(general);
    for_each_thread(b, types, thread, threads_x, threads_y, threads_z, [&](Value *linear) {
      Value *state = b.CreateLoad(i32, b.CreateInBoundsGEP(states_type, states, {b.getInt32(0), linear}));
      auto *runs = BasicBlock::Create(c, "resumes", runner);
      auto *next = BasicBlock::Create(c, "next", runner);
      auto *over = BasicBlock::Create(c, "over", runner);
      b.CreateCondBr(b.CreateICmpNE(state, b.getInt32(0)), runs, over);
      b.SetInsertPoint(runs);
      tally(linear, run_region(linear, b.CreateAnd(state, kRegionBarrierMask)));
      b.CreateBr(next);
      // An ended thread keeps the next round from taking one region for all.
      b.SetInsertPoint(over);
      b.CreateStore(b.getInt32(0), lowest);
      b.CreateBr(next);
      b.SetInsertPoint(next);
    });
    b.CreateBr(counted);

    // Every thread ended, or the barrier lets them go with its value: that of
    // the kind the last thread to arrive waited at, as on fibers.
    b.SetInsertPoint(counted);
    Value *top = b.CreateLoad(i32, highest);
    auto *release = BasicBlock::Create(c, "release", runner);
    b.CreateCondBr(b.CreateICmpEQ(top, b.getInt32(0)), ended, release);
    b.SetInsertPoint(release);
    Value *votes_now = b.CreateLoad(i32, votes), *arrived_now = b.CreateLoad(i32, arrived);
    auto *find_kind = BasicBlock::Create(c, "kind", runner);
    auto *released = BasicBlock::Create(c, "released", runner);
    b.CreateStore(b.getInt32(0), value);
    b.CreateCondBr(b.CreateICmpEQ(b.CreateLoad(i32, kinds), b.getInt32(0)), released, find_kind);
    b.SetInsertPoint(find_kind);
    {
      auto *scan = BasicBlock::Create(c, "scan", runner);
      auto *found = BasicBlock::Create(c, "found", runner);
      Value *last = b.CreateTrunc(b.CreateSub(lanes, b.getInt64(1)), i32);
      b.CreateBr(scan);
      b.SetInsertPoint(scan);
      PHINode *lane = b.CreatePHI(i32, 2);
      lane->addIncoming(last, find_kind);
      Value *state = b.CreateLoad(i32, b.CreateInBoundsGEP(states_type, states, {b.getInt32(0), lane}));
      lane->addIncoming(b.CreateSub(lane, b.getInt32(1)), scan);
      b.CreateCondBr(b.CreateICmpNE(state, b.getInt32(0)), found, scan);
      b.SetInsertPoint(found);
      Value *kind = b.CreateAnd(b.CreateLShr(state, kRegionKindShift), 3);
      Value *result = b.CreateSelect(
          b.CreateICmpEQ(kind, b.getInt32(VORN_BARRIER_COUNT)), votes_now,
          b.CreateSelect(b.CreateICmpEQ(kind, b.getInt32(VORN_BARRIER_AND)),
                         b.CreateZExt(b.CreateICmpEQ(votes_now, arrived_now), i32),
                         b.CreateSelect(b.CreateICmpEQ(kind, b.getInt32(VORN_BARRIER_OR)),
                                        b.CreateZExt(b.CreateICmpNE(votes_now, b.getInt32(0)), i32), b.getInt32(0))));
      b.CreateStore(result, value);
      b.CreateBr(released);
    }
    b.SetInsertPoint(released);
    Value *same = b.CreateICmpEQ(b.CreateLoad(i32, lowest), top);
    b.CreateStore(b.CreateSelect(same, top, b.getInt32(~0u)), uniform);
    b.CreateBr(round);

    b.SetInsertPoint(ended);
    add_charges_to_totals(b, module, types, thread);
  });
  b.CreateRetVoid();
  if (!regions.hasFnAttribute(Attribute::OptimizeNone)) {
    regions.removeFnAttr(Attribute::NoInline);
    regions.addFnAttr(Attribute::AlwaysInline);
  }
  return runner;
}

// u32 run_regions(i8** params, thread*, i8* frames, i64 lanes, u32 resume,
// i64 value, VornWait* wait): the region function on the kernel's
// parameters, or the charges of `thread` added to the totals.
Function *emit_region_runner(Module &module, const Kernel &kernel, const AbiTypes &types) {
  LLVMContext &c = module.getContext();
  Type *i64 = Type::getInt64Ty(c), *i32 = Type::getInt32Ty(c), *i8p = Type::getInt8PtrTy(c);
  auto *type = FunctionType::get(i32, {i8p->getPointerTo(), types.thread_ptr, i8p, i64, i32, i64, i8p}, false);
  auto *runner =
      Function::Create(type, GlobalValue::InternalLinkage, kernel.function->getName() + ".vorn.regions.run", module);
  auto *entry = BasicBlock::Create(c, "", runner);
  auto *charges = BasicBlock::Create(c, "charges", runner);
  auto *run = BasicBlock::Create(c, "run", runner);
  IRBuilder<> b(entry);
  Value *thread = runner->getArg(1);
  b.CreateCondBr(b.CreateICmpEQ(runner->getArg(4), b.getInt32(VORN_REGION_ADD_CHARGES)), charges, run);
  b.SetInsertPoint(charges);
  add_charges_to_totals(b, module, types, thread);
  b.CreateRet(b.getInt32(0));
  b.SetInsertPoint(run);
  SmallVector<Value *, 12> all{thread};
  const SmallVector<Value *, 8> args = load_arguments(b, *kernel.function, runner->getArg(0));
  all.append(args.begin(), args.end());
  Value *lane = b.CreateZExt(b.CreateLoad(i32, b.CreateStructGEP(types.thread, thread, thread_linear)), i64);
  all.append({runner->getArg(2), lane, runner->getArg(3), runner->getArg(4), runner->getArg(5), runner->getArg(6)});
  b.CreateRet(b.CreateCall(kernel.regions, all));
  if (!kernel.regions->hasFnAttribute(Attribute::OptimizeNone)) {
    kernel.regions->removeFnAttr(Attribute::NoInline);
    kernel.regions->addFnAttr(Attribute::AlwaysInline);
  }
  return runner;
}

Constant *string_constant(Module &module, StringRef text) {
  auto *array = ConstantDataArray::getString(module.getContext(), text);
  auto *global = new GlobalVariable(module, array->getType(), true, GlobalValue::PrivateLinkage, array, "vorn.name");
  global->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
  return ConstantExpr::getPointerCast(global, Type::getInt8PtrTy(module.getContext()));
}

Constant *constant_array(Module &module, StructType *element, ArrayRef<Constant *> items, const char *name) {
  auto *type = ArrayType::get(element, items.size());
  auto *global =
      new GlobalVariable(module, type, true, GlobalValue::PrivateLinkage, ConstantArray::get(type, items), name);
  return ConstantExpr::getPointerCast(global, element->getPointerTo());
}

} // namespace

void emit_module_table(Module &module, const std::vector<Kernel> &kernels, const AbiTypes &types) {
  LLVMContext &c = module.getContext();
  const DataLayout &layout = module.getDataLayout();
  Type *i64 = Type::getInt64Ty(c), *i8p = Type::getInt8PtrTy(c);

  // Everything is the module's own; only the table is exported.
  for (Function &function : module)
    if (!function.isDeclaration()) {
      function.setLinkage(GlobalValue::InternalLinkage);
      function.setComdat(nullptr);
    }
  std::vector<GlobalVariable *> device_variables;
  for (GlobalVariable &variable : module.globals()) {
    if (variable.isDeclaration() || variable.getName().startswith("llvm."))
      continue;
    const unsigned space = variable.getAddressSpace();
    if ((space == kGlobalAddressSpace || space == kConstantAddressSpace) && variable.hasName() &&
        !variable.hasPrivateLinkage())
      device_variables.push_back(&variable);
    variable.setLinkage(GlobalValue::InternalLinkage);
    variable.setComdat(nullptr);
  }

  auto *param_type = StructType::get(c, {i64, i64});
  auto *kernel_type =
      StructType::get(c, {i8p, i8p, i8p, i64, param_type->getPointerTo(), i64, i64, i8p, i64, i64, i8p});
  std::vector<Constant *> kernel_entries;
  for (const Kernel &kernel : kernels) {
    Function &function = *kernel.function;
    std::vector<Constant *> params;
    for (unsigned i = 1; i < function.arg_size(); ++i) {
      Argument *param = function.getArg(i);
      Type *type = param->hasByValAttr() ? param->getParamByValType() : param->getType();
      uint64_t align = layout.getABITypeAlign(type).value();
      if (param->hasByValAttr())
        align = std::max<uint64_t>(align, param->getParamAlign().valueOrOne().value());
      params.push_back(ConstantStruct::get(
          param_type, {ConstantInt::get(i64, layout.getTypeAllocSize(type)), ConstantInt::get(i64, align)}));
    }
    params.push_back(ConstantStruct::get(param_type, {ConstantInt::get(i64, 0), ConstantInt::get(i64, 0)}));
    Function *thread_runner = emit_thread_runner(module, function, types);
    Constant *block_runner = ConstantPointerNull::get(cast<PointerType>(i8p));
    if (!kernel.waits_for_threads) {
      block_runner = ConstantExpr::getPointerCast(emit_block_runner(module, function, types), i8p);
      function.addFnAttr(Attribute::AlwaysInline);
    }
    Constant *loop_runner = ConstantPointerNull::get(cast<PointerType>(i8p));
    Constant *region_runner = ConstantPointerNull::get(cast<PointerType>(i8p));
    if (kernel.road == Road::loops)
      loop_runner = ConstantExpr::getPointerCast(emit_loop_runner(module, kernel, types), i8p);
    else if (kernel.road == Road::regions)
      region_runner = ConstantExpr::getPointerCast(emit_region_runner(module, kernel, types), i8p);
    kernel_entries.push_back(ConstantStruct::get(
        kernel_type,
        {string_constant(module, function.getName()), block_runner, ConstantExpr::getPointerCast(thread_runner, i8p),
         ConstantInt::get(i64, params.size() - 1), constant_array(module, param_type, params, "vorn.params"),
         ConstantInt::get(i64, kernel.static_shared_bytes), ConstantInt::get(i64, kernel.max_threads_per_block),
         loop_runner, ConstantInt::get(i64, kernel.frame_bytes), ConstantInt::get(i64, kernel.thread_bytes),
         region_runner}));
  }

  auto *global_type = StructType::get(c, {i8p, i8p, i64, i64});
  std::vector<Constant *> global_entries;
  for (GlobalVariable *variable : device_variables)
    global_entries.push_back(ConstantStruct::get(
        global_type,
        {string_constant(module, variable->getName()), ConstantExpr::getPointerBitCastOrAddrSpaceCast(variable, i8p),
         ConstantInt::get(i64, layout.getTypeAllocSize(variable->getValueType())),
         ConstantInt::get(i64, variable->getAddressSpace() == kConstantAddressSpace ? VORN_GLOBAL_CONSTANT : 0)}));

  auto *table_type =
      StructType::get(c, {Type::getInt32Ty(c), i64, kernel_type->getPointerTo(), i64, global_type->getPointerTo()});
  Constant *kernel_array = kernel_entries.empty() ? ConstantPointerNull::get(kernel_type->getPointerTo())
                                                  : constant_array(module, kernel_type, kernel_entries, "vorn.kernels");
  Constant *global_array = global_entries.empty() ? ConstantPointerNull::get(global_type->getPointerTo())
                                                  : constant_array(module, global_type, global_entries, "vorn.globals");
  auto *table = new GlobalVariable(
      module, table_type, true, GlobalValue::PrivateLinkage,
      ConstantStruct::get(table_type, {ConstantInt::get(Type::getInt32Ty(c), VORN_KERNEL_ABI_VERSION),
                                       ConstantInt::get(i64, kernel_entries.size()), kernel_array,
                                       ConstantInt::get(i64, global_entries.size()), global_array}),
      "vorn.table");
  auto *table_fn =
      Function::Create(FunctionType::get(i8p, false), GlobalValue::ExternalLinkage, VORN_MODULE_TABLE_SYMBOL, module);
  IRBuilder<> b(BasicBlock::Create(c, "", table_fn));
  b.CreateRet(ConstantExpr::getPointerCast(table, i8p));
}

} // namespace vorn::kernel
