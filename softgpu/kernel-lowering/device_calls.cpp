// The CPU forms of the device built-ins.
#include <optional>

#include "lowering_steps.h"
#include "metering/kernel_metering_symbols.h"
#include "softgpu/kernel_abi.h"
#include "thread_access.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Intrinsics.h"
#include "llvm/IR/IntrinsicsNVPTX.h"

using namespace llvm;

namespace vorn::kernel {

namespace {

// The warp operation a shuffle, vote, match or reduction intrinsic is.
std::optional<int> warp_operation(Intrinsic::ID id) {
  switch (id) {
  case Intrinsic::nvvm_shfl_sync_idx_i32:
  case Intrinsic::nvvm_shfl_sync_idx_f32: return VORN_WARP_SHFL_IDX;
  case Intrinsic::nvvm_shfl_sync_up_i32:
  case Intrinsic::nvvm_shfl_sync_up_f32: return VORN_WARP_SHFL_UP;
  case Intrinsic::nvvm_shfl_sync_down_i32:
  case Intrinsic::nvvm_shfl_sync_down_f32: return VORN_WARP_SHFL_DOWN;
  case Intrinsic::nvvm_shfl_sync_bfly_i32:
  case Intrinsic::nvvm_shfl_sync_bfly_f32: return VORN_WARP_SHFL_BFLY;
  case Intrinsic::nvvm_vote_all_sync: return VORN_WARP_VOTE_ALL;
  case Intrinsic::nvvm_vote_any_sync: return VORN_WARP_VOTE_ANY;
  case Intrinsic::nvvm_vote_uni_sync: return VORN_WARP_VOTE_UNI;
  case Intrinsic::nvvm_vote_ballot_sync: return VORN_WARP_BALLOT;
  case Intrinsic::nvvm_bar_warp_sync: return VORN_WARP_SYNC;
  case Intrinsic::nvvm_match_any_sync_i32:
  case Intrinsic::nvvm_match_any_sync_i64: return VORN_WARP_MATCH_ANY;
  case Intrinsic::nvvm_match_all_sync_i32p:
  case Intrinsic::nvvm_match_all_sync_i64p: return VORN_WARP_MATCH_ALL;
  case Intrinsic::nvvm_redux_sync_add: return VORN_WARP_REDUCE_ADD;
  case Intrinsic::nvvm_redux_sync_min: return VORN_WARP_REDUCE_MIN;
  case Intrinsic::nvvm_redux_sync_max: return VORN_WARP_REDUCE_MAX;
  case Intrinsic::nvvm_redux_sync_umin: return VORN_WARP_REDUCE_UMIN;
  case Intrinsic::nvvm_redux_sync_umax: return VORN_WARP_REDUCE_UMAX;
  case Intrinsic::nvvm_redux_sync_and: return VORN_WARP_REDUCE_AND;
  case Intrinsic::nvvm_redux_sync_or: return VORN_WARP_REDUCE_OR;
  case Intrinsic::nvvm_redux_sync_xor: return VORN_WARP_REDUCE_XOR;
  default: return std::nullopt;
  }
}

std::optional<int> barrier_kind(Intrinsic::ID id) {
  switch (id) {
  case Intrinsic::nvvm_barrier0:
  case Intrinsic::nvvm_barrier_sync:
  case Intrinsic::nvvm_bar_sync:
  case Intrinsic::nvvm_barrier_n:
  case Intrinsic::nvvm_barrier: return VORN_BARRIER_PLAIN;
  case Intrinsic::nvvm_barrier0_popc: return VORN_BARRIER_COUNT;
  case Intrinsic::nvvm_barrier0_and: return VORN_BARRIER_AND;
  case Intrinsic::nvvm_barrier0_or: return VORN_BARRIER_OR;
  default: return std::nullopt;
  }
}

// The special registers read from the thread and its block.
// vorn-kcc's __isGlobal, __isConstant, __isLocal (kcc/device_builtins.h): the space each asks for.
std::optional<unsigned> address_space_test(StringRef name) {
  if (name == "__vorn_is_global")
    return VORN_SPACE_GLOBAL;
  if (name == "__vorn_is_constant")
    return VORN_SPACE_CONSTANT;
  if (name == "__vorn_is_local")
    return VORN_SPACE_LOCAL;
  return std::nullopt;
}

std::optional<std::pair<int, unsigned>> index_register(Intrinsic::ID id) {
  struct Entry {
    Intrinsic::ID id;
    int field;
    unsigned component;
  };
  static const Entry kTable[] = {
      {Intrinsic::nvvm_read_ptx_sreg_tid_x, -1, thread_x},     {Intrinsic::nvvm_read_ptx_sreg_tid_y, -1, thread_y},
      {Intrinsic::nvvm_read_ptx_sreg_tid_z, -1, thread_z},     {Intrinsic::nvvm_read_ptx_sreg_ntid_x, block_dim, 0},
      {Intrinsic::nvvm_read_ptx_sreg_ntid_y, block_dim, 1},    {Intrinsic::nvvm_read_ptx_sreg_ntid_z, block_dim, 2},
      {Intrinsic::nvvm_read_ptx_sreg_ctaid_x, block_index, 0}, {Intrinsic::nvvm_read_ptx_sreg_ctaid_y, block_index, 1},
      {Intrinsic::nvvm_read_ptx_sreg_ctaid_z, block_index, 2}, {Intrinsic::nvvm_read_ptx_sreg_nctaid_x, grid_dim, 0},
      {Intrinsic::nvvm_read_ptx_sreg_nctaid_y, grid_dim, 1},   {Intrinsic::nvvm_read_ptx_sreg_nctaid_z, grid_dim, 2},
  };
  for (const Entry &entry : kTable)
    if (entry.id == id)
      return std::pair{entry.field, entry.component};
  return std::nullopt;
}

bool is_fence(Intrinsic::ID id) {
  return id == Intrinsic::nvvm_membar_cta || id == Intrinsic::nvvm_membar_gl || id == Intrinsic::nvvm_membar_sys;
}

Value *as_i64(IRBuilder<> &b, Value *value) {
  Type *type = value->getType();
  if (type->isFloatTy())
    value = b.CreateBitCast(value, b.getInt32Ty());
  else if (type->isDoubleTy())
    value = b.CreateBitCast(value, b.getInt64Ty());
  return b.CreateZExtOrTrunc(value, b.getInt64Ty());
}

Value *from_i64(IRBuilder<> &b, Value *value, Type *type) {
  if (type->isFloatTy())
    return b.CreateBitCast(b.CreateTrunc(value, b.getInt32Ty()), type);
  if (type->isIntegerTy(1))
    return b.CreateICmpNE(value, b.getInt64(0));
  return b.CreateZExtOrTrunc(value, type);
}

} // namespace

WarpCall warp_call_operands(IRBuilder<> &b, CallInst &call, int op) {
  WarpCall operands{nullptr, b.getInt64(0), b.getInt32(0), b.getInt32(0)};
  if (op <= VORN_WARP_SHFL_BFLY) {
    operands.mask = call.getArgOperand(0);
    operands.value = as_i64(b, call.getArgOperand(1));
    operands.b = call.getArgOperand(2);
    operands.c = call.getArgOperand(3);
  } else if (op >= VORN_WARP_REDUCE_ADD) {
    operands.value = as_i64(b, call.getArgOperand(0));
    operands.mask = call.getArgOperand(1);
  } else if (op == VORN_WARP_SYNC) {
    operands.mask = call.getArgOperand(0);
  } else {
    operands.mask = call.getArgOperand(0);
    operands.value = as_i64(b, call.getArgOperand(1));
  }
  return operands;
}

Value *warp_call_result(IRBuilder<> &b, CallInst &call, int op, Value *result) {
  Type *result_type = call.getType();
  if (op == VORN_WARP_SYNC)
    return nullptr;
  if (op == VORN_WARP_MATCH_ALL) {
    // {mask, all equal}: the mask is 0 when they are not. The 64-bit form's
    // mask is an i64 (LLVM's declaration), the 32-bit form's an i32.
    Type *mask_type = cast<StructType>(result_type)->getElementType(0);
    Value *matched = b.CreateZExtOrTrunc(b.CreateTrunc(result, b.getInt32Ty()), mask_type);
    Value *pair = UndefValue::get(result_type);
    pair = b.CreateInsertValue(pair, matched, 0);
    return b.CreateInsertValue(pair, b.CreateICmpNE(matched, ConstantInt::get(mask_type, 0)), 1);
  }
  return from_i64(b, result, result_type);
}

namespace {

class Lowering {
public:
  Lowering(Function &function, const AbiTypes &types) : types_(types), access_(function, types) {}

  // The replacement of one call; false when the callee is a device built-in we do not provide.
  bool lower(CallInst &call, Function &callee) {
    IRBuilder<> b(&call);
    const Intrinsic::ID id = callee.getIntrinsicID();
    Value *thread = access_.thread();
    if (auto reg = index_register(id)) {
      Value *value = reg->first < 0 ? access_.thread_field(ThreadField(reg->second))
                                    : access_.block_dim3(BlockField(reg->first), reg->second);
      return replace(call, value);
    }
    if (id == Intrinsic::nvvm_read_ptx_sreg_laneid)
      return replace(call, b.CreateAnd(access_.thread_field(thread_linear), 31));
    if (id == Intrinsic::nvvm_read_ptx_sreg_warpid)
      return replace(call, b.CreateLShr(access_.thread_field(thread_linear), 5));
    if (id == Intrinsic::nvvm_read_ptx_sreg_warpsize)
      return replace(call, b.getInt32(32));
    if (id == Intrinsic::nvvm_read_ptx_sreg_lanemask_eq || id == Intrinsic::nvvm_read_ptx_sreg_lanemask_lt ||
        id == Intrinsic::nvvm_read_ptx_sreg_lanemask_le || id == Intrinsic::nvvm_read_ptx_sreg_lanemask_gt ||
        id == Intrinsic::nvvm_read_ptx_sreg_lanemask_ge) {
      Value *lane = b.CreateAnd(access_.thread_field(thread_linear), 31);
      Value *eq = b.CreateShl(b.getInt32(1), lane);
      Value *lt = b.CreateSub(eq, b.getInt32(1));
      Value *mask = id == Intrinsic::nvvm_read_ptx_sreg_lanemask_eq   ? eq
                    : id == Intrinsic::nvvm_read_ptx_sreg_lanemask_lt ? lt
                    : id == Intrinsic::nvvm_read_ptx_sreg_lanemask_le ? b.CreateOr(lt, eq)
                    : id == Intrinsic::nvvm_read_ptx_sreg_lanemask_gt ? b.CreateNot(b.CreateOr(lt, eq))
                                                                      : b.CreateNot(lt);
      return replace(call, mask);
    }
    if (id == Intrinsic::nvvm_read_ptx_sreg_clock || id == Intrinsic::nvvm_read_ptx_sreg_clock64) {
      Value *cycles = b.CreateIntrinsic(Intrinsic::readcyclecounter, {}, {});
      return replace(call, b.CreateZExtOrTrunc(cycles, call.getType()));
    }
    if (is_fence(id)) {
      b.CreateFence(AtomicOrdering::SequentiallyConsistent);
      return replace(call, nullptr);
    }
    if (id == Intrinsic::nvvm_ldg_global_i || id == Intrinsic::nvvm_ldg_global_f ||
        id == Intrinsic::nvvm_ldg_global_p) {
      const auto align = cast<ConstantInt>(call.getArgOperand(1))->getZExtValue();
      return replace(call, b.CreateAlignedLoad(call.getType(), call.getArgOperand(0), MaybeAlign(align)));
    }
    if (auto kind = barrier_kind(id)) {
      Value *predicate =
          *kind == VORN_BARRIER_PLAIN ? b.getInt32(0) : b.CreateZExtOrTrunc(call.getArgOperand(0), b.getInt32Ty());
      Value *result =
          b.CreateCall(types_.barrier_fn, access_.runtime_function(rt_barrier), {thread, b.getInt32(*kind), predicate});
      return replace(call, call.getType()->isVoidTy() ? nullptr : b.CreateZExtOrTrunc(result, call.getType()));
    }
    if (auto op = warp_operation(id))
      return lower_warp(call, b, *op);
    if (id == Intrinsic::trap) {
      b.CreateCall(types_.trap_fn, access_.runtime_function(rt_trap), {thread});
      return replace(call, nullptr);
    }
    if (id != Intrinsic::not_intrinsic)
      return !callee.getName().startswith("llvm.nvvm.");
    const StringRef name = callee.getName();
    if (name == "__vorn_grid_sync") { // void (thread*), as a trap
      b.CreateCall(types_.trap_fn, access_.runtime_function(rt_grid_sync), {thread});
      return replace(call, nullptr);
    }
    // A checked module's calls to the checker (access_check.cpp): the thread goes first.
    if (name == "__vorn_check_access")
      return forward_to_runtime(call, b, types_.check_access_fn, rt_check_access);
    if (name == "__vorn_check_object")
      return forward_to_runtime(call, b, types_.check_object_fn, rt_check_object);
    if (name == "__vorn_check_sync")
      return forward_to_runtime(call, b, types_.check_sync_fn, rt_check_sync);
    if (name == "__vorn_check_malloc")
      return forward_to_runtime(call, b, types_.check_malloc_fn, rt_check_malloc);
    if (name == "__vorn_check_free")
      return forward_to_runtime(call, b, types_.check_free_fn, rt_check_free);
    if (auto space = address_space_test(name)) { // i32 (i8* address): whether it lies there
      Value *found = b.CreateCall(types_.address_space_fn, access_.runtime_function(rt_address_space),
                                  {thread, pointer(b, call.getArgOperand(0))});
      return replace(call, b.CreateZExt(b.CreateICmpEQ(found, b.getInt32(*space)), call.getType()));
    }
    if (name == "__vorn_converge") {
      // A ranked __activemask() (convergence_points.cpp). The runtime tells
      // the points apart by their return addresses: convergent, so that no
      // optimisation merges two into one or splits one across paths.
      CallInst *mask = b.CreateCall(types_.warp_fn, access_.runtime_function(rt_warp),
                                    {thread, b.getInt32(VORN_WARP_ACTIVEMASK), b.getInt32(~0u), b.getInt64(0),
                                     call.getArgOperand(0), b.getInt32(0)});
      mask->setConvergent();
      return replace(call, b.CreateTrunc(mask, b.getInt32Ty()));
    }
    if (name == "__vorn_shared_window") {
      // The start of the block's shared memory (PTX front end: shared addresses are offsets from it).
      return replace(call, b.CreatePointerBitCastOrAddrSpaceCast(access_.shared_base(false), call.getType()));
    }
    if (name == "__vorn_nanosleep") {
      b.CreateCall(types_.nanosleep_fn, access_.runtime_function(rt_nanosleep), {thread, call.getArgOperand(0)});
      return replace(call, nullptr);
    }
    if (name == "__assertfail") {
      b.CreateCall(types_.assert_fn, access_.runtime_function(rt_assert_fail),
                   {thread, pointer(b, call.getArgOperand(0)), pointer(b, call.getArgOperand(1)),
                    b.CreateZExtOrTrunc(call.getArgOperand(2), b.getInt32Ty()), pointer(b, call.getArgOperand(3))});
      return replace(call, nullptr);
    }
    if (name == kernel_metering::kCommit) {
      // A metered thread's charges (the kernel metering pass): the runner adds them up.
      Value *fuel = b.CreateStructGEP(types_.thread, thread, thread_fuel);
      Value *signature = b.CreateStructGEP(types_.thread, thread, thread_signature);
      b.CreateStore(b.CreateAdd(b.CreateLoad(b.getInt64Ty(), fuel), call.getArgOperand(0)), fuel);
      b.CreateStore(b.CreateXor(b.CreateLoad(b.getInt64Ty(), signature), call.getArgOperand(1)), signature);
      return replace(call, nullptr);
    }
    if (name == "vprintf") {
      Value *written = b.CreateCall(types_.vprintf_fn, access_.runtime_function(rt_vprintf),
                                    {thread, pointer(b, call.getArgOperand(0)), pointer(b, call.getArgOperand(1))});
      return replace(call, b.CreateZExtOrTrunc(written, call.getType()));
    }
    return true; // an ordinary function of the C library (math, memory)
  }

private:
  bool forward_to_runtime(CallInst &call, IRBuilder<> &b, FunctionType *type, RuntimeField field) {
    SmallVector<Value *, 8> args{access_.thread()};
    for (Value *arg : call.args())
      args.push_back(arg);
    Value *result = b.CreateCall(type, access_.runtime_function(field), args);
    return replace(call, type->getReturnType()->isVoidTy() ? nullptr : result);
  }

  bool lower_warp(CallInst &call, IRBuilder<> &b, int op) {
    const WarpCall operands = warp_call_operands(b, call, op);
    Value *result =
        b.CreateCall(types_.warp_fn, access_.runtime_function(rt_warp),
                     {access_.thread(), b.getInt32(op), operands.mask, operands.value, operands.b, operands.c});
    return replace(call, warp_call_result(b, call, op, result));
  }

  Value *pointer(IRBuilder<> &b, Value *value) {
    return b.CreatePointerBitCastOrAddrSpaceCast(value, b.getInt8PtrTy());
  }

  bool replace(CallInst &call, Value *value) {
    if (value)
      call.replaceAllUsesWith(value);
    else if (!call.use_empty())
      call.replaceAllUsesWith(UndefValue::get(call.getType()));
    call.eraseFromParent();
    return true;
  }

  const AbiTypes &types_;
  ThreadAccess access_;
};

} // namespace

bool needs_converged_lanes(const Function &callee) {
  return callee.getName() == "__vorn_activemask" || callee.getName() == "__vorn_converge";
}
bool is_block_barrier(const Function &callee) { return barrier_kind(callee.getIntrinsicID()).has_value(); }

bool waits_for_threads(const Function &callee) {
  const Intrinsic::ID id = callee.getIntrinsicID();
  return barrier_kind(id) || warp_operation(id) || needs_converged_lanes(callee) ||
         callee.getName() == "__vorn_grid_sync";
}

std::optional<int> block_barrier_kind(const Function &callee) { return barrier_kind(callee.getIntrinsicID()); }

std::optional<int> warp_operation_of(const Function &callee) { return warp_operation(callee.getIntrinsicID()); }

bool lower_device_calls(Module &module, const AbiTypes &types) {
  bool known = true;
  for (Function &function : module) {
    if (function.isDeclaration() || function.arg_empty() || function.getArg(0)->getType() != types.thread_ptr)
      continue;
    SmallVector<CallInst *, 32> calls;
    for (Instruction &instruction : instructions(function))
      if (auto *call = dyn_cast<CallInst>(&instruction))
        if (Function *callee = call->getCalledFunction(); callee && callee->isDeclaration())
          calls.push_back(call);
    if (calls.empty())
      continue;
    Lowering lowering(function, types);
    for (CallInst *call : calls) {
      Function &callee = *call->getCalledFunction();
      if (!lowering.lower(*call, callee)) {
        errs() << "vorn-kernel-lowering: '" << function.getName() << "' calls the device built-in '" << callee.getName()
               << "', which the software GPU does not provide\n";
        known = false;
      }
    }
  }
  return known;
}

} // namespace vorn::kernel
