// Recognises calls of the allocation entry points in metered code and says
// how each is accounted.
//
// The byte count is taken from the call's arguments wherever the caller
// passes it. An unsized operator delete does not: it accounts the
// allocator's usable size of the block (malloc_usable_size), which is the
// requested size under the sanitizers' allocators and, under glibc's, at
// most 23 bytes more for blocks below its mapping threshold (128 KiB: blocks
// are 16-byte granules less an 8-byte header, 24 usable bytes at least) and
// less than a page more above it. A resize accounts the usable size as the old size
// for the same reason. free() and the C library's own allocations (strdup
// and the like) are not accounted: memory of the C library released with its
// own release function never enters the counters.
#pragma once

#include <optional>

namespace llvm {
class CallBase;
} // namespace llvm

namespace vorn::metering {

enum class AllocatorCallKind {
  Allocate,       // every form of operator new, malloc, calloc, aligned_alloc, posix_memalign
  SizedRelease,   // sized operator delete
  UnsizedRelease, // unsized operator delete: the block's usable size is released
  Resize          // realloc, reallocarray: from the block's usable size to the new size
};

struct AllocatorCall {
  AllocatorCallKind kind;
  // Argument positions whose product is the byte count (the new size for a
  // resize; unused for an unsized release).
  unsigned size_argument;
  std::optional<unsigned> count_argument;
};

std::optional<AllocatorCall> classify_allocator_call(const llvm::CallBase &call);

} // namespace vorn::metering
