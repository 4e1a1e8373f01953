#include "allocator_calls.h"

#include "llvm/ADT/StringSwitch.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InstrTypes.h"

using namespace llvm;

namespace vorn::metering {
namespace {

constexpr StringRef kDeleteHint =
    "release it with its size: build with -fsized-deallocation so 'delete' passes the size, and replace "
    "'delete[]' of arrays without destructors (and std::unique_ptr<T[]>) by std::vector or "
    "std::allocator<T>::deallocate(p, n)";
constexpr StringRef kFreeHint =
    "allocate and release with new/delete of a complete type or a std::allocator, which pass the size";
constexpr StringRef kReallocHint =
    "allocate a new block of the known size, move the contents and release the old block with its size "
    "(std::vector does this)";

AllocatorCall allocate(unsigned size_argument, std::optional<unsigned> count_argument = std::nullopt) {
  return {AllocatorCallKind::Allocate, size_argument, count_argument, {}};
}
AllocatorCall sized_release() { return {AllocatorCallKind::SizedRelease, 1, std::nullopt, {}}; }
AllocatorCall unsized_release(StringRef hint) { return {AllocatorCallKind::UnsizedRelease, 0, std::nullopt, hint}; }

} // namespace

std::optional<AllocatorCall> classify_allocator_call(const CallBase &call) {
  const Function *callee = call.getCalledFunction();
  if (!callee || callee->isIntrinsic())
    return std::nullopt;
  return StringSwitch<std::optional<AllocatorCall>>(callee->getName())
      // operator new / new[], plain, nothrow, aligned and aligned nothrow
      .Cases("_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t", allocate(0))
      .Cases("_ZnwmSt11align_val_t", "_ZnamSt11align_val_t", "_ZnwmSt11align_val_tRKSt9nothrow_t",
             "_ZnamSt11align_val_tRKSt9nothrow_t", allocate(0))
      .Case("malloc", allocate(0))
      .Case("calloc", allocate(0, 1))
      .Case("aligned_alloc", allocate(1))
      // sized operator delete / delete[], plain and aligned
      .Cases("_ZdlPvm", "_ZdaPvm", "_ZdlPvmSt11align_val_t", "_ZdaPvmSt11align_val_t", sized_release())
      // releases and resizes that do not carry the size
      .Cases("_ZdlPv", "_ZdaPv", "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t", unsized_release(kDeleteHint))
      .Cases("_ZdlPvSt11align_val_t", "_ZdaPvSt11align_val_t", "_ZdlPvSt11align_val_tRKSt9nothrow_t",
             "_ZdaPvSt11align_val_tRKSt9nothrow_t", unsized_release(kDeleteHint))
      .Cases("free", "cfree", unsized_release(kFreeHint))
      .Cases("realloc", "reallocarray", unsized_release(kReallocHint))
      .Default(std::nullopt);
}

} // namespace vorn::metering
