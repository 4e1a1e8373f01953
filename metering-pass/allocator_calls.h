// Recognises calls of the host's allocation entry points in metered code.
#pragma once

#include <optional>

#include "llvm/ADT/StringRef.h"

namespace llvm {
class CallBase;
} // namespace llvm

namespace vorn::metering {

enum class AllocatorCallKind {
  Allocate,      // every form of operator new, malloc, calloc, aligned_alloc
  SizedRelease,  // sized operator delete
  UnsizedRelease // unsized operator delete, free, realloc: the size is unknown
};

struct AllocatorCall {
  AllocatorCallKind kind;
  // Argument positions whose product is the byte count (Allocate, SizedRelease).
  unsigned size_argument;
  std::optional<unsigned> count_argument;
  // For UnsizedRelease: how to change the code so the size reaches the accounting.
  llvm::StringRef fix_hint;
};

std::optional<AllocatorCall> classify_allocator_call(const llvm::CallBase &call);

} // namespace vorn::metering
