// A program written only against the driver's C interface: context, buffers,
// copies, a CPU kernel module, launches, synchronization, results.
#include <array>
#include <numeric>
#include <thread>
#include <vector>

#include "driver_test_support.h"

namespace softgpu_test {
namespace {

using LaunchTest = DriverTest;

// What echo_mixed writes: its char, double * 4, short and float * 2.
using Echo = std::array<unsigned long long, 4>;
// Reads the four result words back with a blocking copy. The check is an EXPECT because gtest's
// ASSERT macros need a function that returns void; if the copy fails, the caller compares against
// zeros or whatever arrived.
Echo echoed(CUdeviceptr out) {
  Echo got{};
  EXPECT_EQ(cuMemcpyDtoH_v2(got.data(), out, sizeof got), CUDA_SUCCESS);
  return got;
}

TEST_F(LaunchTest, FillsAndUpdatesABufferThroughKernels) {
  constexpr unsigned kN = 5000;  // not a multiple of the block size
  CUdeviceptr indices = 0, values = 0;
  CU_ASSERT(cuMemAlloc_v2(&indices, kN * sizeof(unsigned)));
  CU_ASSERT(cuMemAlloc_v2(&values, kN * sizeof(float)));
  std::vector<float> host(kN);
  // The values run 0.5, 1.5, ... 4999.5. These and their sums with 2.0 are exact in a float, so
  // the comparison below can use equality instead of a tolerance.
  std::iota(host.begin(), host.end(), 0.5f);
  CU_ASSERT(cuMemcpyHtoD_v2(values, host.data(), kN * sizeof(float)));

  unsigned count = kN;
  void* fill_args[] = {&indices, &count};
  // The block count is rounded up: (5000 + 255) / 256 = 20 blocks, or 5120 threads for 5000
  // elements. The last 120 threads have no element of their own, and the kernel is given the count
  // along with the buffer.
  CU_ASSERT(cuLaunchKernel(kernel("fill_index"), (kN + 255) / 256, 1, 1, 256, 1, 1, 0, nullptr, fill_args, nullptr));
  float addend = 2.0f;
  void* add_args[] = {&values, &addend, &count};
  // Same rounding with another block size: (5000 + 127) / 128 = 40 blocks, again 5120 threads.
  // This kernel works in place, so the upload above has to come before it.
  CU_ASSERT(cuLaunchKernel(kernel("add_scalar"), (kN + 127) / 128, 1, 1, 128, 1, 1, 0, nullptr, add_args, nullptr));
  CU_ASSERT(cuCtxSynchronize());

  std::vector<unsigned> got_indices(kN);
  std::vector<float> got_values(kN);
  CU_ASSERT(cuMemcpyDtoH_v2(got_indices.data(), indices, kN * sizeof(unsigned)));
  CU_ASSERT(cuMemcpyDtoH_v2(got_values.data(), values, kN * sizeof(float)));
  for (unsigned i = 0; i < kN; ++i) {
    ASSERT_EQ(got_indices[i], i);
    ASSERT_EQ(got_values[i], host[i] + 2.0f);
  }
  CU_ASSERT(cuMemFree_v2(indices));
  CU_ASSERT(cuMemFree_v2(values));
}

// Launches one kernel with several grid and block shapes and compares the coordinates each thread
// recorded with those computed here. The shapes include dimensions of 1 and a shape with all six
// dimensions above 1, where swapped axes would show.
TEST_F(LaunchTest, SetsIndexVariablesForEveryShape) {
  struct Shape {
    unsigned grid[3], block[3];
  };
  const Shape shapes[] = {
      {{1, 1, 1}, {1, 1, 1}}, {{3, 1, 1}, {4, 1, 1}}, {{2, 3, 4}, {5, 2, 3}}, {{1, 2, 1}, {1, 1, 7}}};
  for (const Shape& shape : shapes) {
    const unsigned blocks = shape.grid[0] * shape.grid[1] * shape.grid[2];
    const unsigned threads = shape.block[0] * shape.block[1] * shape.block[2];
    // One word per thread of the whole grid. For the third shape that is 2 * 3 * 4 = 24 blocks of
    // 5 * 2 * 3 = 30 threads, so 720 words or 2880 bytes.
    const std::size_t bytes = std::size_t(blocks) * threads * sizeof(unsigned);
    CUdeviceptr thread_code = 0, block_code = 0, shape_code = 0;
    CU_ASSERT(cuMemAlloc_v2(&thread_code, bytes));
    CU_ASSERT(cuMemAlloc_v2(&block_code, bytes));
    CU_ASSERT(cuMemAlloc_v2(&shape_code, 2 * sizeof(unsigned)));
    void* args[] = {&thread_code, &block_code, &shape_code};
    CU_ASSERT(cuLaunchKernel(kernel("where_am_i"), shape.grid[0], shape.grid[1], shape.grid[2], shape.block[0],
                             shape.block[1], shape.block[2], 0, nullptr, args, nullptr));
    std::vector<unsigned> threads_seen(blocks * threads), blocks_seen(blocks * threads), shape_seen(2);
    CU_ASSERT(cuMemcpyDtoH_v2(threads_seen.data(), thread_code, bytes));
    CU_ASSERT(cuMemcpyDtoH_v2(blocks_seen.data(), block_code, bytes));
    CU_ASSERT(cuMemcpyDtoH_v2(shape_seen.data(), shape_code, 2 * sizeof(unsigned)));
    // Packs three coordinates into one word, eight bits apart, so x and y must stay below 256 or
    // they would run into the next field. For example (4, 1, 2) becomes 0x020104.
    auto code = [](unsigned x, unsigned y, unsigned z) { return x | y << 8 | z << 16; };
    EXPECT_EQ(shape_seen[0], code(shape.grid[0], shape.grid[1], shape.grid[2]));
    EXPECT_EQ(shape_seen[1], code(shape.block[0], shape.block[1], shape.block[2]));
    // The loops walk the slots in the order the kernel must fill them: x runs fastest, then y,
    // then z, and all threads of a block come before the next block. In the third shape, block (1,
    // 0, 0) and thread (2, 1, 0) meet at slot 1 * 30 + 1 * 5 + 2 = 37.
    unsigned slot = 0;
    for (unsigned bz = 0; bz < shape.grid[2]; ++bz)
      for (unsigned by = 0; by < shape.grid[1]; ++by)
        for (unsigned bx = 0; bx < shape.grid[0]; ++bx)
          for (unsigned tz = 0; tz < shape.block[2]; ++tz)
            for (unsigned ty = 0; ty < shape.block[1]; ++ty)
              for (unsigned tx = 0; tx < shape.block[0]; ++tx, ++slot) {
                ASSERT_EQ(threads_seen[slot], code(tx, ty, tz)) << "slot " << slot;
                ASSERT_EQ(blocks_seen[slot], code(bx, by, bz)) << "slot " << slot;
              }
    // The buffers are sized per shape, so each round frees its own; the fixture's count of live
    // allocations would otherwise differ at the end of the test.
    for (CUdeviceptr p : {thread_code, block_code, shape_code}) CU_ASSERT(cuMemFree_v2(p));
  }
}

TEST_F(LaunchTest, AtomicsAddUpAcrossParallelBlocks) {
  constexpr unsigned kN = 1 << 16;
  std::vector<unsigned> values(kN);
  // Starting at 1 rather than 0 makes every element count: skipping any one of them changes the
  // sum.
  std::iota(values.begin(), values.end(), 1u);
  CUdeviceptr device_values = 0, total = 0;
  CU_ASSERT(cuMemAlloc_v2(&device_values, kN * sizeof(unsigned)));
  CU_ASSERT(cuMemAlloc_v2(&total, sizeof(unsigned long long)));
  CU_ASSERT(cuMemcpyHtoD_v2(device_values, values.data(), kN * sizeof(unsigned)));
  // The kernel adds to what is already in the total, so it has to be cleared first.
  CU_ASSERT(cuMemsetD8_v2(total, 0, sizeof(unsigned long long)));
  unsigned count = kN;
  void* args[] = {&device_values, &total, &count};
  // 1024 blocks of 64 threads all add to the same word. If the additions were not atomic, updates
  // from blocks running side by side could be lost and the total would come out too small.
  CU_ASSERT(cuLaunchKernel(kernel("sum_into"), kN / 64, 1, 1, 64, 1, 1, 0, nullptr, args, nullptr));
  unsigned long long got = 0;
  CU_ASSERT(cuMemcpyDtoH_v2(&got, total, sizeof got));
  // The 0ull start makes accumulate add in 64 bits, matching the width of the total. The expected
  // sum is 65536 * 65537 / 2 = 2147516416.
  EXPECT_EQ(got, std::accumulate(values.begin(), values.end(), 0ull));
  CU_ASSERT(cuMemFree_v2(device_values));
  CU_ASSERT(cuMemFree_v2(total));
}

// The driver copies parameter values when cuLaunchKernel is called, with the
// sizes and alignments of the kernel's signature.
TEST_F(LaunchTest, CopiesParameterValuesAtTheCall) {
  CUdeviceptr out = 0, gate = 0;
  CU_ASSERT(cuMemAlloc_v2(&out, 4 * sizeof(unsigned long long)));
  CU_ASSERT(cuMemAlloc_v2(&gate, sizeof(unsigned)));
  CUstream stream = nullptr;
  CU_ASSERT(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  // Keep the stream busy so that the launch runs well after the call returned.
  unsigned value = 1, spins = 20'000'000;
  void* slow_args[] = {&gate, &value, &spins};
  // This launch occupies the stream first, and work on one stream runs in order, so echo_mixed
  // cannot start until the spinning is over. That leaves time to change the variables below while
  // its launch is still queued.
  CU_ASSERT(cuLaunchKernel(kernel("slow_store"), 1, 1, 1, 1, 1, 1, 0, stream, slow_args, nullptr));
  char c = 'z';
  double d = 2.25;
  CUdeviceptr out_param = out;
  short s = 1234;
  float f = 3.5f;
  void* args[] = {&c, &d, &out_param, &s, &f};
  CU_ASSERT(cuLaunchKernel(kernel("echo_mixed"), 1, 1, 1, 1, 1, 1, 0, stream, args, nullptr));
  c = 'a', d = 100.0, out_param = gate, s = 7, f = 50.0f;  // changed after the call: must not matter
  // The stream was created non-blocking, so the blocking copy in echoed() does not wait for it by
  // itself. Without this wait the result could be read before the kernel wrote it.
  CU_ASSERT(cuStreamSynchronize(stream));
  // Values from the time of the call: 2.25 * 4 = 9 and 3.5 * 2 = 7. Had the launch read the
  // variables late, the numbers would be 'a', 400, 7 and 100, and they would have gone to the
  // other buffer.
  EXPECT_EQ(echoed(out), (Echo{'z', 9, 1234, 7}));
  CU_ASSERT(cuStreamDestroy_v2(stream));
  CU_ASSERT(cuMemFree_v2(out));
  CU_ASSERT(cuMemFree_v2(gate));
}

// The driver answers CUDA_ERROR_INVALID_VALUE for a shape beyond the device's
// limits (zero or too large dimensions, more than 1024 threads per block,
// more dynamic shared memory than allowed) and for malformed parameters, and
// CUDA_ERROR_INVALID_HANDLE for a function or stream that is not one.
TEST_F(LaunchTest, RejectsBadShapesParametersAndHandles) {
  CUfunction store = kernel("store_word");
  CUdeviceptr out = 0;
  CU_ASSERT(cuMemAlloc_v2(&out, sizeof(unsigned)));
  unsigned value = 1;
  void* args[] = {&out, &value};
  struct Case {
    const char* what;
    unsigned grid[3], block[3], shared;
    CUresult expected;
  };
  // Each rejected row breaks one limit and keeps the rest valid, so a failure points at a single
  // check. The 32 x 32 x 2 row has every dimension within its own limit and fails only on the
  // product, 2048. The last two rows sit exactly on a limit and must pass, which catches a
  // comparison that is off by one.
  const Case cases[] = {
      {"grid x of 0", {0, 1, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {"grid y of 0", {1, 0, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {"grid z of 0", {1, 1, 0}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {"block x of 0", {1, 1, 1}, {0, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {"block z of 0", {1, 1, 1}, {1, 1, 0}, 0, CUDA_ERROR_INVALID_VALUE},
      {"block x over 1024", {1, 1, 1}, {1025, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {"block z over 64", {1, 1, 1}, {1, 1, 65}, 0, CUDA_ERROR_INVALID_VALUE},
      {"2048 threads in a block", {1, 1, 1}, {32, 32, 2}, 0, CUDA_ERROR_INVALID_VALUE},
      {"grid y over 65535", {1, 65536, 1}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {"grid z over 65535", {1, 1, 65536}, {1, 1, 1}, 0, CUDA_ERROR_INVALID_VALUE},
      {"shared memory over 48 KiB", {1, 1, 1}, {1, 1, 1}, 48 * 1024 + 1, CUDA_ERROR_INVALID_VALUE},
      {"1024 threads exactly", {1, 1, 1}, {16, 16, 4}, 0, CUDA_SUCCESS},
      {"48 KiB exactly", {1, 1, 1}, {1, 1, 1}, 48 * 1024, CUDA_SUCCESS},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cuLaunchKernel(store, c.grid[0], c.grid[1], c.grid[2], c.block[0], c.block[1], c.block[2], c.shared,
                             nullptr, args, nullptr),
              c.expected)
        << c.what;

  // More shared memory once the function allows it, up to the opt-in limit.
  constexpr int kMaxDynamicShared = 8;
  // The refused 200 KiB request comes first. The 64 KiB set after it is above the default 48 KiB,
  // so the launch that follows passes only because the attribute was raised on this function.
  EXPECT_EQ(cuFuncSetAttribute(store, kMaxDynamicShared, 200 * 1024), CUDA_ERROR_INVALID_VALUE);
  CU_ASSERT(cuFuncSetAttribute(store, kMaxDynamicShared, 64 * 1024));
  CU_EXPECT(cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 64 * 1024, nullptr, args, nullptr));

  // The list is empty but the pointer to it is not null, so the call supplies both parameter forms
  // at once. That combination alone must be refused, whatever the list holds.
  void* packed_end[] = {nullptr};
  EXPECT_EQ(cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 0, nullptr, args, packed_end), CUDA_ERROR_INVALID_VALUE)
      << "parameters both by pointer and packed";
  EXPECT_EQ(cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE)
      << "no parameters for a kernel that has two";
  EXPECT_EQ(cuLaunchKernel(nullptr, 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr), CUDA_ERROR_INVALID_HANDLE);
  // The address of a local variable is not null, so a null check alone would let it through. The
  // driver has to recognise that it never issued this value as a function; the next check does the
  // same for a stream.
  EXPECT_EQ(cuLaunchKernel(reinterpret_cast<CUfunction>(&value), 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr),
            CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuLaunchKernel(store, 1, 1, 1, 1, 1, 1, 0, reinterpret_cast<CUstream>(&value), args, nullptr),
            CUDA_ERROR_INVALID_HANDLE);
  CU_ASSERT(cuMemFree_v2(out));
}

// Parameters may also come packed in one buffer (the driver's "extra" form),
// each at its natural alignment.
TEST_F(LaunchTest, AcceptsPackedParameters) {
  CUdeviceptr out = 0;
  CU_ASSERT(cuMemAlloc_v2(&out, 4 * sizeof(unsigned long long)));
  // The host compiler places these members at their natural alignment, which is the layout the
  // launch expects: c at 0, d at 8, out at 16, s at 24 and f at 28, 32 bytes in all. The member
  // order must follow the kernel's signature.
  struct {
    char c;
    double d;
    CUdeviceptr out;
    short s;
    float f;
  } packed{'q', 1.5, out, 300, 8.0f};
  std::size_t size = sizeof packed;
  void *buffer_pointer = reinterpret_cast<void*>(1), *buffer_size = reinterpret_cast<void*>(2);
  // The list alternates a key with its value and ends with a null key. The size is passed by
  // address, so changing the variable later changes what this same list says.
  void* extra[] = {buffer_pointer, &packed, buffer_size, &size, nullptr};
  CU_ASSERT(cuLaunchKernel(kernel("echo_mixed"), 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, extra));
  // The expected words follow from the packed values: 1.5 * 4 = 6 and 8.0 * 2 = 16.
  EXPECT_EQ(echoed(out), (Echo{'q', 6, 300, 16}));
  // 32 - 8 = 24 bytes end just before s, so the last two parameters are missing. The launch must
  // notice this from the size alone, as the memory behind the pointer is unchanged.
  size = sizeof packed - 8;
  EXPECT_EQ(cuLaunchKernel(kernel("echo_mixed"), 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, extra),
            CUDA_ERROR_INVALID_VALUE)
      << "a buffer shorter than the signature";
  CU_ASSERT(cuMemFree_v2(out));
}

// Block-wide barriers hold every thread of the block until all arrive: each
// thread reads its neighbour's word only after the neighbour wrote it. Blocks
// of one thread, several threads and several blocks, on the legacy and a
// created stream.
TEST_F(LaunchTest, BarrierOrdersTheThreadsOfABlock) {
  constexpr unsigned kMaxThreads = 64, kMaxBlocks = 3;
  CUdeviceptr out = 0;
  // One buffer serves every case, so it is sized for the largest block count times the largest
  // block: 3 * 64 = 192 words. The cases use at most 2 * 64 = 128 of them.
  CU_ASSERT(cuMemAlloc_v2(&out, kMaxBlocks * kMaxThreads * sizeof(unsigned)));
  CUfunction needs_barrier = kernel("needs_barrier");
  void* args[] = {&out};
  CUstream stream = nullptr;
  CU_ASSERT(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  struct Case {
    unsigned blocks, threads;
    CUstream stream;
  };
  for (const Case& c :
       {Case{1, 1, nullptr}, Case{1, 4, nullptr}, Case{kMaxBlocks, 33, nullptr}, Case{2, kMaxThreads, stream}}) {
    CU_ASSERT(cuLaunchKernel(needs_barrier, c.blocks, 1, 1, c.threads, 1, 1, 0, c.stream, args, nullptr));
    // Waits on the stream the case used. The created stream is non-blocking, so the copy below
    // would not wait for it on its own.
    CU_ASSERT(cuStreamSynchronize(c.stream));
    std::vector<unsigned> got(c.blocks * c.threads);
    CU_ASSERT(cuMemcpyDtoH_v2(got.data(), out, got.size() * sizeof(unsigned)));
    for (unsigned i = 0; i < got.size(); ++i) {
      // Each block writes its own run of c.threads words, so the remainder is the thread's index
      // in its block and every block must hold the same numbers.
      const unsigned t = i % c.threads;
      // A thread adds its own index to its neighbour's, and the last thread wraps round to the
      // first. Four threads give 1, 3, 5 and 3; a single thread is its own neighbour and gives 0.
      EXPECT_EQ(got[i], t + (t + 1) % c.threads) << c.blocks << " blocks of " << c.threads << ", word " << i;
    }
  }
  CU_ASSERT(cuStreamDestroy_v2(stream));
  CU_ASSERT(cuMemFree_v2(out));
}

// Intrinsics give the device's answers, edge inputs included.
TEST_F(LaunchTest, IntrinsicsGiveTheDevicesAnswers) {
  CUdeviceptr out = 0, float_out = 0;
  // Room for the 11 integer and 4 float answers the kernel writes. These sizes, the host arrays
  // and the expected lists have to change together when the kernel gains an answer.
  CU_ASSERT(cuMemAlloc_v2(&out, 11 * sizeof(unsigned long long)));
  CU_ASSERT(cuMemAlloc_v2(&float_out, 4 * sizeof(float)));
  void* args[] = {&out, &float_out};
  CU_ASSERT(cuLaunchKernel(kernel("intrinsics"), 1, 1, 1, 1, 1, 1, 0, nullptr, args, nullptr));
  std::array<unsigned long long, 11> got{};
  std::array<float, 4> got_floats{};
  CU_ASSERT(cuMemcpyDtoH_v2(got.data(), out, sizeof got));
  CU_ASSERT(cuMemcpyDtoH_v2(got_floats.data(), float_out, sizeof got_floats));
  const std::array<unsigned long long, 11> expected = {8, 40, 32, 31, 23, 0, 8, 0x80000000u, 3, 3, ~0ull};
  EXPECT_EQ(got, expected);
  // Exact equality works here because each of these values has an exact float representation.
  EXPECT_EQ(got_floats, (std::array<float, 4>{1.0f, 0.0f, 0.25f, 1.0f}));

  // atomicInc wraps to 0 past the limit, atomicDec to the limit below 0.
  CUdeviceptr counters = 0;
  CU_ASSERT(cuMemAlloc_v2(&counters, 2 * sizeof(unsigned)));
  CU_ASSERT(cuMemsetD8_v2(counters, 0, 2 * sizeof(unsigned)));
  // Both counters live in one allocation, the second one word after the first, so a kernel
  // parameter may point inside an allocation and not only at its start.
  CUdeviceptr up = counters, down = counters + sizeof(unsigned);
  unsigned limit = 3;
  void* wrap_args[] = {&up, &down, &limit};
  // 5 blocks of 2 threads make ten steps on each counter. The final values depend only on the
  // number of steps, not on the order in which the threads take them.
  CU_ASSERT(cuLaunchKernel(kernel("wrap_counters"), 5, 1, 1, 2, 1, 1, 0, nullptr, wrap_args, nullptr));
  unsigned values[2] = {};
  CU_ASSERT(cuMemcpyDtoH_v2(values, counters, sizeof values));
  // With a limit of 3 the counter goes through four values, 0 to 3, so ten steps from 0 end at 10
  // % 4 = 2.
  EXPECT_EQ(values[0], 10u % 4);
  EXPECT_EQ(values[1], 2u) << "0 -> 3 -> 2 -> 1 -> 0 -> ... ten steps";
  for (CUdeviceptr p : {out, float_out, counters}) CU_ASSERT(cuMemFree_v2(p));
}

// Grids launched on several streams at once share the pool's threads.
TEST_F(LaunchTest, ConcurrentGridsShareThePool) {
  constexpr unsigned kStreams = 4, kN = 1 << 15, kRounds = 10;
  // Looked up before the threads start: kernel() loads the module on first use and stores it in
  // the fixture without a lock, so calling it from several submitters would race.
  CUfunction fill = kernel("fill_index");
  std::vector<std::thread> submitters;
  for (unsigned s = 0; s < kStreams; ++s)
    submitters.emplace_back([&] {
      // The current context belongs to the calling thread, so the one set in SetUp does not reach
      // the submitters. Checks in here are EXPECTs, so a failure does not leave the lambda early
      // and skip the two releases at its end.
      CU_EXPECT(cuCtxSetCurrent(context_));
      CUstream stream = nullptr;
      CU_EXPECT(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
      CUdeviceptr out = 0;
      CU_EXPECT(cuMemAlloc_v2(&out, kN * sizeof(unsigned)));
      unsigned count = kN;
      void* args[] = {&out, &count};
      std::vector<unsigned> got(kN);
      for (unsigned r = 0; r < kRounds; ++r) {
        // Fills every word with 0xffffffff, which is no valid index below 32768. An element the
        // kernel missed in this round therefore cannot pass on the value left by the round before.
        CU_EXPECT(cuMemsetD8Async(out, 0xff, kN * sizeof(unsigned), stream));
        CU_EXPECT(cuLaunchKernel(fill, kN / 64, 1, 1, 64, 1, 1, 0, stream, args, nullptr));
        // The target is ordinary pageable memory, for which the copy has finished when the call
        // returns, so the loop may read it without a synchronize. Being on the same stream, it
        // also comes after the set and the launch.
        CU_EXPECT(cuMemcpyDtoHAsync_v2(got.data(), out, kN * sizeof(unsigned), stream));
        for (unsigned i = 0; i < kN; ++i)
          if (got[i] != i) {
            // Reports only the first wrong element of a round, then goes on with the next round.
            ADD_FAILURE() << "round " << r << ", element " << i << ": " << got[i];
            break;
          }
      }
      CU_EXPECT(cuMemFree_v2(out));
      CU_EXPECT(cuStreamDestroy_v2(stream));
    });
  // The lambdas hold references to locals of this test, so it must not return before they finish.
  // Joining also lets every stream and buffer be released before TearDown counts them.
  for (auto& submitter : submitters) submitter.join();
}

// The pool setting runs a grid on fewer CPU threads with the same result.
TEST_F(LaunchTest, FewerPoolThreadsGiveTheSameResult) {
  constexpr unsigned kN = 1 << 14;
  CUdeviceptr out = 0;
  CU_ASSERT(cuMemAlloc_v2(&out, kN * sizeof(unsigned)));
  unsigned count = kN;
  void* args[] = {&out, &count};
  // The same 512 blocks run with one, two and 64 pool threads.
  for (unsigned threads : {1u, 2u, 64u}) {
    softgpu::control::set_threads(threads);
    // Clears the previous round's correct answer, without which a launch that did nothing would
    // still pass.
    CU_ASSERT(cuMemsetD8_v2(out, 0xff, kN * sizeof(unsigned)));
    CU_ASSERT(cuLaunchKernel(kernel("fill_index"), kN / 32, 1, 1, 32, 1, 1, 0, nullptr, args, nullptr));
    std::vector<unsigned> got(kN);
    CU_ASSERT(cuMemcpyDtoH_v2(got.data(), out, kN * sizeof(unsigned)));
    for (unsigned i = 0; i < kN; ++i) ASSERT_EQ(got[i], i) << "with " << threads << " threads";
  }
  // TearDown does not reset this setting, so the test sets it to the machine's thread count before
  // later tests in the same process launch anything.
  softgpu::control::set_threads(std::thread::hardware_concurrency());
  CU_ASSERT(cuMemFree_v2(out));
}

}  // namespace
}  // namespace softgpu_test
