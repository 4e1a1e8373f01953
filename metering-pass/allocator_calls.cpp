#include "allocator_calls.h"

#include "llvm/ADT/StringSwitch.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InstrTypes.h"

using namespace llvm;

namespace vorn::metering {
namespace {

AllocatorCall allocate(unsigned size_argument, std::optional<unsigned> count_argument = std::nullopt) {
  return {AllocatorCallKind::Allocate, size_argument, count_argument};
}
AllocatorCall sized_release() { return {AllocatorCallKind::SizedRelease, 1, std::nullopt}; }
AllocatorCall unsized_release() { return {AllocatorCallKind::UnsizedRelease, 0, std::nullopt}; }
AllocatorCall resize(unsigned size_argument, std::optional<unsigned> count_argument = std::nullopt) {
  return {AllocatorCallKind::Resize, size_argument, count_argument};
}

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
      .Cases("malloc", "valloc", allocate(0))
      .Case("calloc", allocate(0, 1))
      .Cases("aligned_alloc", "memalign", allocate(1))
      .Case("posix_memalign", allocate(2))
      // sized operator delete / delete[], plain and aligned
      .Cases("_ZdlPvm", "_ZdaPvm", "_ZdlPvmSt11align_val_t", "_ZdaPvmSt11align_val_t", sized_release())
      // unsized operator delete / delete[], plain, nothrow, aligned and aligned nothrow
      .Cases("_ZdlPv", "_ZdaPv", "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t", unsized_release())
      .Cases("_ZdlPvSt11align_val_t", "_ZdaPvSt11align_val_t", "_ZdlPvSt11align_val_tRKSt9nothrow_t",
             "_ZdaPvSt11align_val_tRKSt9nothrow_t", unsized_release())
      // free, as the malloc family is accounted: a block taken with malloc
      // and given back with free leaves the current usage where it was
      .Case("free", unsized_release())
      .Case("realloc", resize(1))
      .Case("reallocarray", resize(1, 2))
      .Default(std::nullopt);
}

} // namespace vorn::metering
