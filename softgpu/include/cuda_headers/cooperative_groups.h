// Cooperative groups for CUDA sources built with vorn-kcc: thread blocks,
// tiles of a warp (static and dynamic), coalesced groups and their
// partitions, the grid, and the collective operations of each, written from
// the programming guide's description. Every group operation is one of the
// device's warp operations or barriers on the group's lanes.
#pragma once
#pragma clang system_header

namespace cooperative_groups {

namespace details {

enum group_kind : unsigned int { block_kind, tile_kind, coalesced_kind, grid_kind };

static __device__ __forceinline__ unsigned int lane_id() { return __nvvm_read_ptx_sreg_laneid(); }
static __device__ __forceinline__ unsigned int lanes_below() { return __nvvm_read_ptx_sreg_lanemask_lt(); }
static __device__ __forceinline__ unsigned int block_rank() {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}
static __device__ __forceinline__ unsigned int block_threads() { return blockDim.x * blockDim.y * blockDim.z; }
// The lanes of the size-wide tile of this lane's warp.
static __device__ __forceinline__ unsigned int tile_mask(unsigned int size) {
  if (size >= 32) return 0xffffffffu;
  return ((1u << size) - 1) << (lane_id() & ~(size - 1));
}
// The lane of mask's rank-th set bit.
static __device__ __forceinline__ int lane_of_rank(unsigned int mask, unsigned int rank) {
  return (int)__fns(mask, 0, (int)rank + 1);
}
// A value of any trivially copyable type moved between lanes as 32-bit words.
template <typename T, typename Move>
static __device__ __forceinline__ T move(unsigned int mask, T value, Move lane_move) {
  return __vorn_shuffle<T>(mask, value, lane_move);
}
// The lanes of `lanes` whose ranks in it share this lane's size-wide run.
static __device__ __forceinline__ unsigned int rank_tile_mask(unsigned int lanes, unsigned int size) {
  const unsigned int first = __popc(lanes & lanes_below()) / size * size;
  unsigned int result = 0, rank = 0;
  for (unsigned int lane = 0; lane < 32; ++lane)
    if ((lanes >> lane) & 1u) {
      if (rank >= first && rank < first + size) result |= 1u << lane;
      ++rank;
    }
  return result;
}
// Bits of a warp-wide mask gathered to the ranks of the lanes of `lanes`.
static __device__ __forceinline__ unsigned int compact(unsigned int bits, unsigned int lanes) {
  unsigned int result = 0, rank = 0;
  for (unsigned int lane = 0; lane < 32; ++lane)
    if ((lanes >> lane) & 1u) result |= ((bits >> lane) & 1u) << rank++;
  return result;
}

}  // namespace details

// Any group: the block, a tile, a coalesced group or the grid.
class thread_group {
 public:
  __device__ unsigned int size() const { return num_threads(); }
  __device__ unsigned int num_threads() const {
    switch (kind_) {
      case details::block_kind: return details::block_threads();
      case details::grid_kind: return details::block_threads() * gridDim.x * gridDim.y * gridDim.z;
      default: return __popc(mask_);
    }
  }
  __device__ unsigned int thread_rank() const {
    switch (kind_) {
      case details::block_kind: return details::block_rank();
      case details::grid_kind:
        return (blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z)) * details::block_threads() +
               details::block_rank();
      default: return __popc(mask_ & details::lanes_below());
    }
  }
  __device__ void sync() const;
  __device__ bool is_valid() const { return true; }
  __device__ unsigned int get_type() const { return kind_; }
  __device__ unsigned int __vorn_lanes() const { return mask_; }  // the group's lanes of the warp

 protected:
  __device__ thread_group(details::group_kind kind, unsigned int mask) : kind_(kind), mask_(mask) {}
  details::group_kind kind_;
  unsigned int mask_;  // the lanes of the warp in a tile or coalesced group
};

// The threads of this block.
class thread_block : public thread_group {
 public:
  __device__ void sync() const { __syncthreads(); }
  __device__ unsigned int size() const { return details::block_threads(); }
  __device__ unsigned int num_threads() const { return details::block_threads(); }
  __device__ unsigned int thread_rank() const { return details::block_rank(); }
  __device__ dim3 group_index() const { return dim3(blockIdx.x, blockIdx.y, blockIdx.z); }
  __device__ dim3 thread_index() const { return dim3(threadIdx.x, threadIdx.y, threadIdx.z); }
  __device__ dim3 group_dim() const { return dim_threads(); }
  __device__ dim3 dim_threads() const { return dim3(blockDim.x, blockDim.y, blockDim.z); }

 private:
  __device__ thread_block() : thread_group(details::block_kind, 0xffffffffu) {}
  friend __device__ __forceinline__ thread_block this_thread_block();
};
__device__ __forceinline__ thread_block this_thread_block() { return thread_block(); }

// The grid's barrier. On a GPU (the PTX form) a counter and a generation in
// device memory, for blocks that a cooperative launch keeps resident at
// once; the software GPU's kernel lowering drops this body for its own.
__device__ inline unsigned int __vorn_grid_arrived = 0;
__device__ inline unsigned int __vorn_grid_generation = 0;
extern "C" __device__ inline __attribute__((noinline)) void __vorn_grid_sync(void) {
  __syncthreads();
  if (threadIdx.x == 0 && threadIdx.y == 0 && threadIdx.z == 0) {
    const unsigned int blocks = gridDim.x * gridDim.y * gridDim.z;
    const unsigned int generation = atomicAdd(&__vorn_grid_generation, 0u);
    __threadfence();
    if (atomicAdd(&__vorn_grid_arrived, 1u) == blocks - 1) {
      atomicExch(&__vorn_grid_arrived, 0u);
      __threadfence();
      atomicAdd(&__vorn_grid_generation, 1u);
    } else {
      while (atomicAdd(&__vorn_grid_generation, 0u) == generation) __nanosleep(64);
    }
    __threadfence();
  }
  __syncthreads();
}

// Every thread of the grid; sync() needs a cooperative launch.
class grid_group : public thread_group {
 public:
  __device__ void sync() const { __vorn_grid_sync(); }
  __device__ bool is_valid() const { return true; }
  __device__ unsigned long long size() const { return num_threads(); }
  __device__ unsigned long long num_threads() const {
    return (unsigned long long)details::block_threads() * gridDim.x * gridDim.y * gridDim.z;
  }
  __device__ unsigned long long thread_rank() const {
    return block_rank() * (unsigned long long)details::block_threads() + details::block_rank();
  }
  __device__ unsigned long long num_blocks() const { return (unsigned long long)gridDim.x * gridDim.y * gridDim.z; }
  __device__ unsigned long long block_rank() const {
    return blockIdx.x + (unsigned long long)gridDim.x * (blockIdx.y + (unsigned long long)gridDim.y * blockIdx.z);
  }
  __device__ dim3 group_dim() const { return dim_blocks(); }
  __device__ dim3 dim_blocks() const { return dim3(gridDim.x, gridDim.y, gridDim.z); }
  __device__ dim3 block_index() const { return dim3(blockIdx.x, blockIdx.y, blockIdx.z); }

 private:
  __device__ grid_group() : thread_group(details::grid_kind, 0xffffffffu) {}
  friend __device__ __forceinline__ grid_group this_grid();
};
__device__ __forceinline__ grid_group this_grid() { return grid_group(); }

// The collectives of a group within one warp, given its lanes: shuffles by
// rank, votes, matches and the warp barrier.
class __vorn_warp_group : public thread_group {
 public:
  __device__ void sync() const { __syncwarp(mask_); }
  __device__ unsigned int size() const { return __popc(mask_); }
  __device__ unsigned int num_threads() const { return __popc(mask_); }
  __device__ unsigned int thread_rank() const { return __popc(mask_ & details::lanes_below()); }

  template <typename T>
  __device__ T shfl(T value, unsigned int source_rank) const {
    const int lane = details::lane_of_rank(mask_, source_rank % num_threads());
    return details::move(mask_, value, [&](unsigned int word) { return __shfl_sync(mask_, word, lane); });
  }
  template <typename T>
  __device__ T shfl_down(T value, unsigned int delta) const {
    const unsigned int rank = thread_rank() + delta;
    const int lane = rank < num_threads() ? details::lane_of_rank(mask_, rank) : (int)details::lane_id();
    return details::move(mask_, value, [&](unsigned int word) { return __shfl_sync(mask_, word, lane); });
  }
  template <typename T>
  __device__ T shfl_up(T value, unsigned int delta) const {
    const unsigned int rank = thread_rank();
    const int lane = rank >= delta ? details::lane_of_rank(mask_, rank - delta) : (int)details::lane_id();
    return details::move(mask_, value, [&](unsigned int word) { return __shfl_sync(mask_, word, lane); });
  }
  template <typename T>
  __device__ T shfl_xor(T value, unsigned int lane_mask) const {
    const unsigned int rank = thread_rank() ^ lane_mask;
    const int lane = rank < num_threads() ? details::lane_of_rank(mask_, rank) : (int)details::lane_id();
    return details::move(mask_, value, [&](unsigned int word) { return __shfl_sync(mask_, word, lane); });
  }
  __device__ int any(int predicate) const { return __any_sync(mask_, predicate); }
  __device__ int all(int predicate) const { return __all_sync(mask_, predicate); }
  // Bit r of the answer is the rank-r thread's.
  __device__ unsigned int ballot(int predicate) const {
    return details::compact(__ballot_sync(mask_, predicate), mask_);
  }
  template <typename T>
  __device__ unsigned int match_any(T value) const {
    return details::compact(__match_any_sync(mask_, value), mask_);
  }
  template <typename T>
  __device__ unsigned int match_all(T value, int& predicate) const {
    return details::compact(__match_all_sync(mask_, value, &predicate), mask_);
  }
  __device__ unsigned int meta_group_rank() const { return meta_rank_; }
  __device__ unsigned int meta_group_size() const { return meta_size_; }

 protected:
  __device__ __vorn_warp_group(details::group_kind kind, unsigned int mask, unsigned int meta_rank,
                               unsigned int meta_size)
      : thread_group(kind, mask), meta_rank_(meta_rank), meta_size_(meta_size) {}
  unsigned int meta_rank_, meta_size_;
};

// The threads of a warp that reach a point together, and partitions of them.
class coalesced_group : public __vorn_warp_group {
 public:
  __device__ explicit coalesced_group(unsigned int mask, unsigned int meta_rank = 0, unsigned int meta_size = 1)
      : __vorn_warp_group(details::coalesced_kind, mask, meta_rank, meta_size) {}
};
static __device__ __forceinline__ coalesced_group coalesced_threads() { return coalesced_group(__activemask()); }

// A tile of Size threads (a power of two up to 32) of a block or of a larger tile.
template <unsigned int Size, typename Parent = void>
class thread_block_tile;

template <unsigned int Size>
class thread_block_tile<Size, void> : public __vorn_warp_group {
  static_assert(Size >= 1 && Size <= 32 && (Size & (Size - 1)) == 0, "tiles have 1, 2, 4, 8, 16 or 32 threads");

 public:
  static constexpr unsigned int num_threads() { return Size; }
  static constexpr unsigned int size() { return Size; }
  __device__ unsigned int thread_rank() const { return details::lane_id() & (Size - 1); }
  template <typename T>
  __device__ T shfl(T value, int source_rank) const {
    return details::move(mask_, value,
                         [&](unsigned int word) { return __shfl_sync(mask_, word, source_rank, (int)Size); });
  }
  template <typename T>
  __device__ T shfl_down(T value, unsigned int delta) const {
    return details::move(mask_, value,
                         [&](unsigned int word) { return __shfl_down_sync(mask_, word, delta, (int)Size); });
  }
  template <typename T>
  __device__ T shfl_up(T value, unsigned int delta) const {
    return details::move(mask_, value,
                         [&](unsigned int word) { return __shfl_up_sync(mask_, word, delta, (int)Size); });
  }
  template <typename T>
  __device__ T shfl_xor(T value, unsigned int lane_mask) const {
    return details::move(mask_, value,
                         [&](unsigned int word) { return __shfl_xor_sync(mask_, word, (int)lane_mask, (int)Size); });
  }

 protected:
  __device__ thread_block_tile(unsigned int meta_rank, unsigned int meta_size)
      : __vorn_warp_group(details::tile_kind, details::tile_mask(Size), meta_rank, meta_size) {}
  template <unsigned int, typename>
  friend class thread_block_tile;
};

template <typename Parent>
struct __vorn_is_coalesced {
  static constexpr bool value = false;
};
template <>
struct __vorn_is_coalesced<coalesced_group> {
  static constexpr bool value = true;
};

template <unsigned int Size, typename Parent>
class thread_block_tile : public thread_block_tile<Size, void> {
  static_assert(!__vorn_is_coalesced<Parent>::value,
                "a coalesced group is partitioned by tiled_partition(group, size), not tiled_partition<Size>");

 public:
  __device__ explicit thread_block_tile(const Parent& parent)
      : thread_block_tile<Size, void>(parent.thread_rank() / Size, (parent.num_threads() + Size - 1) / Size) {}
};

template <unsigned int Size, typename Parent>
static __device__ __forceinline__ thread_block_tile<Size, Parent> tiled_partition(const Parent& parent) {
  return thread_block_tile<Size, Parent>(parent);
}

// A tile whose size is known only when the kernel runs (a power of two up to 32).
class __vorn_dynamic_tile : public __vorn_warp_group {
 public:
  __device__ __vorn_dynamic_tile(unsigned int size, unsigned int parent_rank, unsigned int parent_size)
      : __vorn_warp_group(details::tile_kind, details::tile_mask(size), parent_rank / size,
                          (parent_size + size - 1) / size) {}
};
static __device__ __forceinline__ thread_group tiled_partition(const thread_block& parent, unsigned int size) {
  return __vorn_dynamic_tile(size, parent.thread_rank(), parent.num_threads());
}
// A coalesced group in runs of `size` threads by rank (the last may be short).
static __device__ __forceinline__ coalesced_group tiled_partition(const coalesced_group& parent, unsigned int size) {
  return coalesced_group(details::rank_tile_mask(parent.__vorn_lanes(), size), parent.thread_rank() / size,
                         (parent.num_threads() + size - 1) / size);
}
static __device__ __forceinline__ thread_group tiled_partition(const thread_group& parent, unsigned int size) {
  if (parent.get_type() == details::coalesced_kind)
    return coalesced_group(details::rank_tile_mask(parent.__vorn_lanes(), size), parent.thread_rank() / size,
                           (parent.num_threads() + size - 1) / size);
  return __vorn_dynamic_tile(size, parent.thread_rank(), parent.num_threads());
}

__device__ inline void thread_group::sync() const {
  if (kind_ == details::block_kind) __syncthreads();
  else if (kind_ == details::grid_kind) __vorn_grid_sync();
  else __syncwarp(mask_);
}

// The threads of a warp group with the same label, or the same predicate.
static __device__ __forceinline__ coalesced_group labeled_partition(const __vorn_warp_group& group, int label) {
  return coalesced_group(__match_any_sync(group.__vorn_lanes(), label));
}
static __device__ __forceinline__ coalesced_group labeled_partition(const __vorn_warp_group& group,
                                                                    unsigned int label) {
  return coalesced_group(__match_any_sync(group.__vorn_lanes(), label));
}
static __device__ __forceinline__ coalesced_group binary_partition(const __vorn_warp_group& group, bool predicate) {
  const unsigned int lanes = group.__vorn_lanes(), set = __ballot_sync(lanes, predicate);
  return coalesced_group(predicate ? set : lanes & ~set);
}

template <typename Group>
static __device__ __forceinline__ void sync(const Group& group) {
  group.sync();
}

}  // namespace cooperative_groups
