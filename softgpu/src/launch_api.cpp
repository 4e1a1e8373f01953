// Kernel launch, function attributes and occupancy queries.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "api_support.h"
#include "block_pool.h"
#include "call_gate.h"
#include "context.h"
#include "extra_driver_api.h"
#include "kernel_execution.h"
#include "launch.h"
#include "module.h"
#include "settings.h"

using namespace softgpu;

namespace {

constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockDim[3] = {1024, 1024, 64};
constexpr unsigned kMaxGridDim[3] = {2147483647u, 65535, 65535};
constexpr int kDefaultDynamicShared = 49152;
constexpr int kOptinDynamicShared = 101376;
constexpr int kSharedPerMultiprocessor = 102400;
constexpr int kThreadsPerMultiprocessor = 1536;  // compute capability 8.6
constexpr int kBlocksPerMultiprocessor = 16;

// One launch: the kernel, the shape and the parameter values as they were at
// the call, laid out by the kernel's registered signature. Small parameter
// lists live in the launch itself, so a queued launch allocates nothing.
constexpr std::size_t kInlineParameterBytes = 160;
constexpr std::size_t kInlineParameterCount = 24;

struct LaunchWork {
  const VornKernelEntry* entry = nullptr;
  Function* function = nullptr;  // lives as long as its module, which the launch needs anyway
  VornDim3 grid{}, block{};
  unsigned dynamic_shared_bytes = 0;
  bool cooperative = false;                        // cuLaunchCooperativeKernel: every block at once
  std::shared_ptr<std::max_align_t[]> heap_bytes;  // larger lists
  std::size_t inline_used = 0;                     // the bytes of inline_bytes in use
  alignas(std::max_align_t) unsigned char inline_bytes[kInlineParameterBytes];

  LaunchWork() = default;
  // Copies take only the parameter bytes in use: a queued launch of a kernel
  // with few parameters writes (and its worker reads) a line or two, not all.
  LaunchWork(const LaunchWork& other)
      : entry(other.entry),
        function(other.function),
        grid(other.grid),
        block(other.block),
        dynamic_shared_bytes(other.dynamic_shared_bytes),
        cooperative(other.cooperative),
        heap_bytes(other.heap_bytes),
        inline_used(other.inline_used) {
    std::memcpy(inline_bytes, other.inline_bytes, inline_used);
  }
  LaunchWork& operator=(const LaunchWork&) = delete;

  const unsigned char* bytes() const {
    return heap_bytes ? reinterpret_cast<const unsigned char*>(heap_bytes.get()) : inline_bytes;
  }
};
// A queued launch lives in its stream slot: no allocation on the launching
// thread that the stream's worker would free.
static_assert(OperationSlot::fits_inline<LaunchWork>);

// The offset of each parameter and the end of the last one.
std::size_t parameter_layout(const VornKernelEntry& entry, std::size_t* offsets) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < entry.param_count; ++i) {
    const std::size_t align = std::max<std::size_t>(entry.params[i].align, 1);
    end = (end + align - 1) / align * align;
    offsets[i] = end;
    end += entry.params[i].size;
  }
  return end;
}

// One run of a launch's blocks.
struct BlockRun {
  KernelLaunch launch;
  std::atomic<bool> failed{false};  // the blocks not yet started are skipped
  std::atomic<bool> reported{false};
};

int run_block_range(void* context, uint64_t first, uint64_t end) {
  auto* run = static_cast<BlockRun*>(context);
  if (run->failed.load(std::memory_order_relaxed)) return CUDA_SUCCESS;
  std::string report;
  const CUresult status = run_kernel_blocks(run->launch, first, end, report);
  if (status != CUDA_SUCCESS) run->failed.store(true, std::memory_order_relaxed);
  // Once per launch: the first fault's line.
  if (!report.empty() && !run->reported.exchange(true, std::memory_order_relaxed))
    std::fprintf(stderr, "softgpu: %s\n", report.c_str());
  return status;
}

// A cooperative launch: every block at once, each on a CPU thread of its own,
// so that all of them reach the grid's barrier.
int run_cooperative(BlockRun& run, uint64_t blocks) {
  GridBarrier barrier(blocks);
  run.launch.grid_barrier = &barrier;
  std::atomic<int> status{CUDA_SUCCESS};
  std::vector<std::thread> threads;
  threads.reserve(blocks);
  for (uint64_t block = 0; block < blocks; ++block)
    threads.emplace_back([&, block] {
      const int result = run_block_range(&run, block, block + 1);
      barrier.leave(result != CUDA_SUCCESS);
      int none = CUDA_SUCCESS;
      if (result != CUDA_SUCCESS) status.compare_exchange_strong(none, result);
    });
  for (std::thread& thread : threads) thread.join();
  return status.load();
}

void run_launch(const LaunchWork& work) {
  Context& context = Context::primary();
  if (context.faulted()) return;  // a faulted context runs no further kernels
  const KernelFuelWatch watch(work.function);
  const VornKernelEntry& entry = *work.entry;
  std::size_t small_offsets[kInlineParameterCount];
  void* small_values[kInlineParameterCount];
  std::vector<std::size_t> large_offsets;
  std::vector<void*> large_values;
  std::size_t* offsets = small_offsets;
  void** values = small_values;
  if (entry.param_count > kInlineParameterCount) {
    large_offsets.resize(entry.param_count);
    large_values.resize(entry.param_count);
    offsets = large_offsets.data();
    values = large_values.data();
  }
  parameter_layout(entry, offsets);
  auto* base = const_cast<unsigned char*>(work.bytes());  // the kernel only reads them
  for (std::size_t i = 0; i < entry.param_count; ++i) values[i] = base + offsets[i];
  BlockRun run{KernelLaunch{work.entry, work.grid, work.block, work.dynamic_shared_bytes, values}};
  static std::atomic<uint64_t> launches{0};
  run.launch.serial = launches.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t blocks = uint64_t(work.grid.x) * work.grid.y * work.grid.z;
  const int status =
      work.cooperative ? run_cooperative(run, blocks)
                       : BlockPool::instance().run(blocks, Settings::instance().threads.load(std::memory_order_relaxed),
                                                   &run_block_range, &run);
  if (status != CUDA_SUCCESS) context.raise_async_error(CUresult(status));
}

// The most threads a block of the kernel may have: its __launch_bounds__, else the device's.
unsigned max_threads_of(const VornKernelEntry& entry) {
  return entry.max_threads_per_block > 0 && entry.max_threads_per_block < kMaxThreadsPerBlock
             ? unsigned(entry.max_threads_per_block)
             : kMaxThreadsPerBlock;
}

CUresult check_shape(const unsigned grid[3], const unsigned block[3], unsigned shared_bytes, const Function& function) {
  uint64_t threads = 1;
  for (int i = 0; i < 3; ++i) {
    if (grid[i] == 0 || grid[i] > kMaxGridDim[i]) return CUDA_ERROR_INVALID_VALUE;
    if (block[i] == 0 || block[i] > kMaxBlockDim[i]) return CUDA_ERROR_INVALID_VALUE;
    threads *= block[i];
  }
  if (threads > kMaxThreadsPerBlock) return CUDA_ERROR_INVALID_VALUE;
  // More than the kernel was compiled for: the driver's answer to a block its registers cannot hold.
  if (threads > max_threads_of(*function.entry)) return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
  const std::size_t static_shared = function.entry->static_shared_bytes;
  const int shared_limit = function.dynamic_shared_limit(kDefaultDynamicShared - int(static_shared));
  if (shared_bytes > unsigned(shared_limit) || static_shared + shared_bytes > kMaxBlockSharedBytes)
    return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

// Copies the parameter values, laid out by the kernel's registered signature.
CUresult copy_parameters(const VornKernelEntry& entry, void** kernel_params, void** extra, LaunchWork& work) {
  if (kernel_params && extra) return CUDA_ERROR_INVALID_VALUE;
  const char* packed = nullptr;
  std::size_t packed_size = 0;
  if (extra) {
    for (void** option = extra; *option != nullptr; option += 2) {
      const auto key = reinterpret_cast<uintptr_t>(option[0]);
      if (key == 1) packed = static_cast<const char*>(option[1]);
      else if (key == 2) packed_size = *static_cast<const std::size_t*>(option[1]);
      else return CUDA_ERROR_INVALID_VALUE;
    }
    if (entry.param_count > 0 && !packed) return CUDA_ERROR_INVALID_VALUE;
  } else if (entry.param_count > 0 && !kernel_params) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  std::size_t small_offsets[kInlineParameterCount];
  std::vector<std::size_t> large_offsets;
  std::size_t* offsets = small_offsets;
  if (entry.param_count > kInlineParameterCount) {
    large_offsets.resize(entry.param_count);
    offsets = large_offsets.data();
  }
  const std::size_t end = parameter_layout(entry, offsets);
  if (packed && packed_size < end) return CUDA_ERROR_INVALID_VALUE;
  unsigned char* base = work.inline_bytes;
  if (end <= kInlineParameterBytes) {
    work.inline_used = end;
  } else {
    work.heap_bytes =
        std::make_shared<std::max_align_t[]>((end + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    base = reinterpret_cast<unsigned char*>(work.heap_bytes.get());
  }
  for (std::size_t i = 0; i < entry.param_count; ++i) {
    const void* source = packed ? packed + offsets[i] : kernel_params[i];
    if (!source) return CUDA_ERROR_INVALID_VALUE;
    std::memcpy(base + offsets[i], source, entry.params[i].size);
  }
  return CUDA_SUCCESS;
}

Function* function_of(CUfunction handle) { return handle ? ModuleRegistry::instance().find_function(handle) : nullptr; }

int active_blocks(int block_size, std::size_t dynamic_shared) {
  int blocks = std::min(kThreadsPerMultiprocessor / block_size, kBlocksPerMultiprocessor);
  if (dynamic_shared > 0) blocks = std::min<int>(blocks, int(kSharedPerMultiprocessor / dynamic_shared));
  return blocks;
}

CUresult potential_block_size(int* min_grid_size, int* block_size, CUfunction func, CUoccupancyB2DSize shared_of,
                              std::size_t dynamic_shared, int block_size_limit, unsigned flags) {
  if (!min_grid_size || !block_size || block_size_limit < 0 || flags > 1) return CUDA_ERROR_INVALID_VALUE;
  const Function* function = function_of(func);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  int best = int(max_threads_of(*function->entry));
  if (block_size_limit > 0) best = std::min(best, block_size_limit);
  const std::size_t shared = shared_of ? shared_of(best) : dynamic_shared;
  *block_size = best;
  *min_grid_size = int(Settings::core_count()) * std::max(1, active_blocks(best, shared));
  return CUDA_SUCCESS;
}

// Checks a launch as the driver does and takes its parameter values.
CUresult prepare_launch(CUfunction f, VornDim3 grid, VornDim3 block, unsigned shared_bytes, void** kernel_params,
                        void** extra, LaunchWork& work) {
  Function* function = function_of(f);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  const unsigned grid_dims[3] = {grid.x, grid.y, grid.z};
  const unsigned block_dims[3] = {block.x, block.y, block.z};
  SOFTGPU_TRY(check_shape(grid_dims, block_dims, shared_bytes, *function));
  work.entry = function->entry;
  work.function = function;
  work.grid = grid;
  work.block = block;
  work.dynamic_shared_bytes = shared_bytes;
  SOFTGPU_TRY(copy_parameters(*function->entry, kernel_params, extra, work));
  ModuleRegistry::instance().count_launch(*function);
  return CUDA_SUCCESS;
}

}  // namespace

CUresult softgpu::make_launch_node(CUfunction f, VornDim3 grid, VornDim3 block, unsigned shared_bytes,
                                   void** kernel_params, void** extra, GraphNode& out) {
  LaunchWork work;
  SOFTGPU_TRY(prepare_launch(f, grid, block, shared_bytes, kernel_params, extra, work));
  out = [work = std::move(work)](Stream& target) { current_context()->enqueue(target, [work] { run_launch(work); }); };
  return CUDA_SUCCESS;
}

extern "C" {

CUresult cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                        unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                        unsigned int sharedMemBytes, CUstream hStream, void** kernelParams, void** extra) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  LaunchWork work;
  SOFTGPU_TRY(prepare_launch(f, {gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ}, sharedMemBytes,
                             kernelParams, extra, work));
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  current_context()->submit(*stream, [work = std::move(work)] { run_launch(work); });
  return CUDA_SUCCESS;
}

// Every block of the grid at once: at most as many as the device holds at a
// time (its multiprocessors times the blocks of this shape one holds).
CUresult cuLaunchCooperativeKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                                   unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                                   unsigned int sharedMemBytes, CUstream hStream, void** kernelParams) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  LaunchWork work;
  SOFTGPU_TRY(prepare_launch(f, {gridDimX, gridDimY, gridDimZ}, {blockDimX, blockDimY, blockDimZ}, sharedMemBytes,
                             kernelParams, nullptr, work));
  const uint64_t blocks = uint64_t(gridDimX) * gridDimY * gridDimZ;
  const int block_threads = int(blockDimX * blockDimY * blockDimZ);
  const std::size_t shared = work.entry->static_shared_bytes + sharedMemBytes;
  if (blocks > uint64_t(Settings::core_count()) * uint64_t(std::max(0, active_blocks(block_threads, shared))))
    return CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE;
  work.cooperative = true;
  SOFTGPU_RESOLVE_STREAM(hStream, stream);
  current_context()->submit(*stream, [work = std::move(work)] { run_launch(work); });
  return CUDA_SUCCESS;
}

CUresult cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams, void** extra) {
  SOFTGPU_ENTER();
  SOFTGPU_REQUIRE_CONTEXT();
  if (!config || (config->numAttrs > 0 && !config->attrs)) return CUDA_ERROR_INVALID_VALUE;
  for (unsigned i = 0; i < config->numAttrs; ++i) {
    const CUlaunchAttribute& attribute = config->attrs[i];
    constexpr int kCooperative = 2, kClusterDimension = 4;
    // The threads of a block run one after another: no grid-wide or cluster-wide cooperation.
    if (attribute.id == kCooperative && attribute.value.cooperative != 0) return CUDA_ERROR_NOT_SUPPORTED;
    if (attribute.id == kClusterDimension &&
        uint64_t(attribute.value.cluster_dim[0]) * attribute.value.cluster_dim[1] * attribute.value.cluster_dim[2] > 1)
      return CUDA_ERROR_NOT_SUPPORTED;
  }
  return cuLaunchKernel(f, config->gridDimX, config->gridDimY, config->gridDimZ, config->blockDimX, config->blockDimY,
                        config->blockDimZ, config->sharedMemBytes, config->hStream, kernelParams, extra);
}

CUresult cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction hfunc) {
  SOFTGPU_ENTER();
  if (!pi) return CUDA_ERROR_INVALID_VALUE;
  Function* function = function_of(hfunc);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  switch (attrib) {
    case 0: *pi = int(max_threads_of(*function->entry)); return CUDA_SUCCESS;
    case 1: *pi = int(function->entry->static_shared_bytes); return CUDA_SUCCESS;
    case 2:
    case 3:
    case 7: *pi = 0; return CUDA_SUCCESS;
    case 4: *pi = 32; return CUDA_SUCCESS;  // registers per thread
    case 5:
    case 6: *pi = 86; return CUDA_SUCCESS;
    case 8:
      *pi = function->dynamic_shared_limit(kDefaultDynamicShared - int(function->entry->static_shared_bytes));
      return CUDA_SUCCESS;
    case 9: *pi = -1; return CUDA_SUCCESS;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: *pi = 0; return CUDA_SUCCESS;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
}

CUresult cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
  SOFTGPU_ENTER();
  Function* function = function_of(hfunc);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  switch (attrib) {
    case 8:
      if (value < 0 || value > kOptinDynamicShared) return CUDA_ERROR_INVALID_VALUE;
      function->max_dynamic_shared.store(value, std::memory_order_relaxed);
      return CUDA_SUCCESS;
    case 9: return value >= -1 && value <= 100 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return CUDA_SUCCESS;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
}

CUresult cuFuncSetCacheConfig(CUfunction hfunc, CUfunc_cache config) {
  SOFTGPU_ENTER();
  if (!function_of(hfunc)) return CUDA_ERROR_INVALID_HANDLE;
  return config >= 0 && config <= 3 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, CUfunction func, int blockSize,
                                                              std::size_t dynamicSMemSize, unsigned int flags) {
  SOFTGPU_ENTER();
  if (!numBlocks || flags > 1 || blockSize <= 0 || blockSize > int(kMaxThreadsPerBlock))
    return CUDA_ERROR_INVALID_VALUE;
  if (!function_of(func)) return CUDA_ERROR_INVALID_HANDLE;
  *numBlocks = active_blocks(blockSize, dynamicSMemSize);
  return CUDA_SUCCESS;
}

CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func, int blockSize,
                                                     std::size_t dynamicSMemSize) {
  SOFTGPU_ENTER();
  if (!numBlocks || blockSize <= 0 || blockSize > int(kMaxThreadsPerBlock)) return CUDA_ERROR_INVALID_VALUE;
  if (!function_of(func)) return CUDA_ERROR_INVALID_HANDLE;
  *numBlocks = active_blocks(blockSize, dynamicSMemSize);
  return CUDA_SUCCESS;
}

CUresult cuOccupancyAvailableDynamicSMemPerBlock(std::size_t* dynamicSmemSize, CUfunction func, int numBlocks,
                                                 int blockSize) {
  SOFTGPU_ENTER();
  if (!dynamicSmemSize || numBlocks <= 0 || blockSize <= 0 || blockSize > int(kMaxThreadsPerBlock))
    return CUDA_ERROR_INVALID_VALUE;
  Function* function = function_of(func);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  const int limit = function->dynamic_shared_limit(kDefaultDynamicShared - int(function->entry->static_shared_bytes));
  *dynamicSmemSize = std::size_t(std::min(limit, kSharedPerMultiprocessor / numBlocks));
  return CUDA_SUCCESS;
}

CUresult cuOccupancyMaxPotentialBlockSizeWithFlags(int* minGridSize, int* blockSize, CUfunction func,
                                                   CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                   std::size_t dynamicSMemSize, int blockSizeLimit,
                                                   unsigned int flags) {
  SOFTGPU_ENTER();
  return potential_block_size(minGridSize, blockSize, func, blockSizeToDynamicSMemSize, dynamicSMemSize, blockSizeLimit,
                              flags);
}

CUresult cuOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, CUfunction func,
                                          CUoccupancyB2DSize blockSizeToDynamicSMemSize, std::size_t dynamicSMemSize,
                                          int blockSizeLimit) {
  SOFTGPU_ENTER();
  return potential_block_size(minGridSize, blockSize, func, blockSizeToDynamicSMemSize, dynamicSMemSize, blockSizeLimit,
                              0);
}

CUresult cuOccupancyMaxActiveClusters(int* numClusters, CUfunction func, const CUlaunchConfig* config) {
  SOFTGPU_ENTER();
  if (!numClusters || !config) return CUDA_ERROR_INVALID_VALUE;
  if (!function_of(func)) return CUDA_ERROR_INVALID_HANDLE;
  const uint64_t threads = uint64_t(config->blockDimX) * config->blockDimY * config->blockDimZ;
  if (threads == 0 || threads > kMaxThreadsPerBlock) return CUDA_ERROR_INVALID_VALUE;
  *numClusters = int(Settings::core_count()) * active_blocks(int(threads), config->sharedMemBytes);
  return CUDA_SUCCESS;
}

CUresult cuOccupancyMaxPotentialClusterSize(int* clusterSize, CUfunction func, const CUlaunchConfig* config) {
  SOFTGPU_ENTER();
  if (!clusterSize || !config) return CUDA_ERROR_INVALID_VALUE;
  if (!function_of(func)) return CUDA_ERROR_INVALID_HANDLE;
  *clusterSize = 8;  // the portable cluster size
  return CUDA_SUCCESS;
}

}  // extern "C"
