// Parts of the GPU library layer that need no library: candidate names, the
// once-only cell, status names, quoting and the RTSigFuel counters.
#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/counters/rtsig_fuel.h"
#include "gpu/driver/result/driver_error.h"
#include "gpu/lib/escaped_text.h"
#include "gpu/lib/library_candidates.h"
#include "gpu/lib/library_cell.h"
#include "gpu/lib/library_loader.h"

namespace vorn::gpu {
namespace {

// Comparing whole vectors checks count, spelling and order at once, so an added, dropped or moved
// name fails here. Order matters to a caller that stops at the first name that opens: the plain
// name comes first and the bare .so.1 last.
TEST(LibraryCandidates, ThirteenNamesPerBaseInSearchOrder) {
  const std::vector<std::string> expected = {
      "libcublasLt.so",         "libcublasLt64.so",       "libcublasLt64_12.so", "libcublasLt64_126.so",
      "libcublasLt64_126_0.so", "libcublasLt64_120_6.so", "libcublasLt64_10.so", "libcublasLt64_120_0.so",
      "libcublasLt64_9.so",     "libcublasLt.so.12",      "libcublasLt.so.11",   "libcublasLt.so.10",
      "libcublasLt.so.1",
  };
  EXPECT_EQ(lib::get_lib_name_candidates("cublasLt"), expected);
}

TEST(LibraryCandidates, ListOfSeveralBasesConcatenatesInOrder) {
  constexpr const char* kBases[] = {"cuda", "nvcuda"};
  auto all = lib::candidates_for(kBases);
  // Two bases of thirteen names give 26, so index 12 ends the first base and index 13 starts the
  // second. This is an ASSERT because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(all.size(), 26u);
  EXPECT_EQ(all.front(), "libcuda.so");
  EXPECT_EQ(all[1], "libcuda64.so");
  EXPECT_EQ(all[12], "libcuda.so.1");
  EXPECT_EQ(all[13], "libnvcuda.so");
  EXPECT_EQ(all.back(), "libnvcuda.so.1");
}

TEST(LibraryLoader, NamesAscendingIsByteOrder) {
  // After the shared "cuMemAlloc" the shortest name sorts first, then 'A' (0x41) before '_'
  // (0x5f). An order that ignored case would put '_' before 'a' and reject this list.
  constexpr const char* kAscending[] = {"cuMemAlloc", "cuMemAllocAsync", "cuMemAlloc_v2", "cuMemcpy"};
  constexpr const char* kSwapped[] = {"cuMemAlloc_v2", "cuMemAllocAsync"};
  // The order is strict: a repeated name counts as not ascending, so duplicates are caught as
  // well.
  constexpr const char* kRepeated[] = {"cuInit", "cuInit"};
  EXPECT_TRUE(lib::names_ascending(kAscending));
  EXPECT_FALSE(lib::names_ascending(kSwapped));
  EXPECT_FALSE(lib::names_ascending(kRepeated));
}

using Cell = lib::LibraryCell<lib::FunctionTable<1>>;

// An exception from the initialiser passes through get() to the caller and leaves nothing behind,
// so a later get() starts afresh instead of replaying the old failure.
TEST(LibraryCell, FailedInitialisationLeavesTheCellEmpty) {
  Cell cell;
  int attempts = 0;
  auto failing = [&](lib::FunctionTable<1>&) {
    // Counted before the throw, so attempts gives the number of runs, failed ones included.
    ++attempts;
    throw std::runtime_error("no library");
  };
  EXPECT_THROW(cell.get(failing), std::runtime_error);
  EXPECT_FALSE(cell.ready());
  EXPECT_THROW(cell.get(failing), std::runtime_error);
  EXPECT_EQ(attempts, 2);

  int marker = 0;
  // The same cell accepts a working initialiser after two failures, and get() returns the table
  // that this initialiser filled.
  const auto& table = cell.get([&](lib::FunctionTable<1>& t) { t.entries[0] = &marker; });
  EXPECT_TRUE(cell.ready());
  EXPECT_EQ(table.entries[0], &marker);
  // Ready: the initialiser is not run again.
  cell.get([&](lib::FunctionTable<1>&) { ++attempts; });
  EXPECT_EQ(attempts, 2);
}

// Eight threads race for an empty cell. One of them runs its initialiser, and the others must
// block until the table is complete, then see the same entry.
TEST(LibraryCell, ConcurrentFirstUsersWaitForOneInitialiser) {
  constexpr int kThreads = 8;
  Cell cell;
  std::atomic<int> initialisations{0};
  int marker = 0;
  // The latch holds each thread until all eight have arrived, so that their calls to get()
  // overlap.
  std::latch start(kThreads);
  // Sized up front so that each thread writes only its own element. No lock is needed, and the
  // main thread reads the elements after the joins.
  std::vector<void*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto& table = cell.get([&](lib::FunctionTable<1>& t) {
        initialisations.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the others arrive and wait
        t.entries[0] = &marker;
      });
      seen[i] = table.entries[0];
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(initialisations.load(), 1);
  for (void* entry : seen) EXPECT_EQ(entry, &marker);
}

// A failed initialiser must neither strand the thread waiting on it nor hand it the exception: the
// waiter takes over and runs its own initialiser.
TEST(LibraryCell, WaitersRetryAfterTheInitialiserFails) {
  Cell cell;
  std::atomic<int> initialisations{0};
  std::latch start(2);
  std::atomic<int> failures{0};
  auto use = [&] {
    start.arrive_and_wait();
    try {
      cell.get([&](lib::FunctionTable<1>&) {
        // Sleeping before the counter is touched keeps the first run going long enough for the
        // other thread to be waiting inside get().
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // fetch_add returns the value before the addition, so the first run sees 0 and throws,
        // while the second sees 1 and completes.
        if (initialisations.fetch_add(1) == 0) throw std::runtime_error("first attempt fails");
      });
    } catch (const std::runtime_error&) {
      failures.fetch_add(1);
    }
  };
  std::thread a(use), b(use);
  a.join();
  b.join();
  // One failure and two runs: the exception reached only the thread whose initialiser threw, and
  // the other one filled the cell. The totals are the same if the threads happen not to overlap.
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(initialisations.load(), 2);
  EXPECT_TRUE(cell.ready());
}

struct NamedStatus {
  CUresult code;
  const char* name;
};

class DriverStatusName : public ::testing::TestWithParam<NamedStatus> {};

// Uses name(), which returns plain text, unlike error_name(), whose result can be an error when
// the driver rejects the status.
TEST_P(DriverStatusName, ComesFromTheLayersOwnTable) {
  EXPECT_STREQ(DriverError(GetParam().code).name(), GetParam().name);
}

// The last two cases are unnamed codes close to named ones: 706 lies inside the 700 block and 1001
// follows the layer's own 1000. The lambda builds the test name from the code, so a code listed
// twice would clash.
INSTANTIATE_TEST_SUITE_P(Known, DriverStatusName,
                         ::testing::Values(NamedStatus{1, "CUDA_ERROR_INVALID_VALUE"},
                                           NamedStatus{2, "CUDA_ERROR_OUT_OF_MEMORY"},
                                           NamedStatus{34, "CUDA_ERROR_STUB_LIBRARY"},
                                           NamedStatus{225, "CUDA_ERROR_UNSUPPORTED_DEVSIDE_SYNC"},
                                           NamedStatus{719, "CUDA_ERROR_LAUNCH_FAILED"},
                                           NamedStatus{915, "CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION"},
                                           NamedStatus{999, "CUDA_ERROR_UNKNOWN"},
                                           NamedStatus{1000, "VORN_ERROR_OUT_OF_FUEL"},
                                           NamedStatus{706, "UNKNOWN_STATUS"}, NamedStatus{1001, "UNKNOWN_STATUS"}),
                         [](const auto& info) { return "status_" + std::to_string(info.param.code); });

// Sweeps each code from 0 to 1100, so a name missing from the table and a name too many both fail,
// with the status printed.
TEST(DriverStatusNames, CoverTheWholeKnownSet) {
  // Both bounds are inclusive: in(v, 100, 102) accepts 100, 101 and 102.
  auto in = [](CUresult v, CUresult lo, CUresult hi) { return v >= lo && v <= hi; };
  auto known = [&](CUresult v) {
    // The driver defines no 203, 204, 706 or 707.
    return in(v, 0, 8) || v == 34 || v == 46 || in(v, 100, 102) || (in(v, 200, 225) && v != 203 && v != 204) ||
           in(v, 300, 304) || in(v, 400, 402) || v == 500 || v == 600 || (in(v, 700, 720) && v != 706 && v != 707) ||
           in(v, 800, 812) || in(v, 900, 915) || v == 999 || v == 1000;
  };
  for (CUresult v = 0; v <= 1100; ++v) {
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address. name() gives the bare UNKNOWN_STATUS, whereas to_string() adds the number.
    bool named = std::string(DriverError(v).name()) != "UNKNOWN_STATUS";
    EXPECT_EQ(named, known(v)) << "status " << v;
  }
}

// Both fields are std::string rather than C strings, so that a case can hold a NUL byte.
struct QuotedCase {
  std::string input;
  std::string quoted;
};

class QuotedText : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedText, EscapesWhatIsNotPrintable) {
  // Starting from a non-empty string shows that append_quoted adds to the text and does not
  // replace it.
  std::string out = "<";
  lib::append_quoted(out, GetParam().input);
  EXPECT_EQ(out, "<" + GetParam().quoted);
}

// The NUL case passes its length, 3, because building the string from the literal alone would stop
// after "x". NUL becomes \0, while other bytes without a short escape become \x and two lowercase
// hex digits. Bytes above 0x7f are escaped one at a time, so a two-byte UTF-8 character gives
// \xc3\xa9.
INSTANTIATE_TEST_SUITE_P(Bytes, QuotedText,
                         ::testing::Values(QuotedCase{"invalid argument", "\"invalid argument\""},
                                           QuotedCase{"", "\"\""}, QuotedCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                                           QuotedCase{"\n\r\t", "\"\\n\\r\\t\""},
                                           QuotedCase{std::string("x\0y", 3), "\"x\\0y\""},
                                           QuotedCase{"\x7f\x1b\xc3\xa9", "\"\\x7f\\x1b\\xc3\\xa9\""}),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(RTSigFuelCounters, TakeFuelUsedEmptiesTheCounter) {
  // The counter is shared by the whole process, so whatever earlier tests left in it is dropped
  // first.
  RTSigFuel::take_fuel_used();
  RTSigFuel::add_fuel_used(7);
  RTSigFuel::add_fuel_used(5);
  // 7 + 5 gives 12, and taking also resets: the second take returns 0 and the exported variable
  // reads 0.
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 12);
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 0);
  EXPECT_EQ(__korvex_fuel_used, 0);
}

TEST(RTSigFuelCounters, MemoryCountersAddAndRemoveWrapping) {
  // The checks are relative to these starting values, since other code in the process may already
  // have moved the counters.
  const std::uint64_t host = __korvex_host_memory_used;
  const std::uint64_t device = __korvex_device_memory_used;
  RTSigFuel::add_device_memory_used(4000);
  EXPECT_EQ(__korvex_device_memory_used, device + 4000);
  RTSigFuel::remove_device_memory_used(4000);
  EXPECT_EQ(__korvex_device_memory_used, device);
  RTSigFuel::remove_host_memory_used(1);
  // With a start of 0 this is 2^64 - 1 in unsigned arithmetic, and adding 1 below brings it back
  // to 0. Removal therefore does not clamp at zero.
  EXPECT_EQ(__korvex_host_memory_used, host - 1);  // wraps below zero
  RTSigFuel::add_host_memory_used(1);
  EXPECT_EQ(__korvex_host_memory_used, host);
}

TEST(RTSigFuelCounters, SignatureIsAnXorMix) {
  const std::uint64_t before = __korvex_runtime_signature;
  // Mixing the same value in twice cancels out, which both proves the XOR and leaves the signature
  // as it was found.
  RTSigFuel::mix_signature(0x1234'5678'9abc'def0ull);
  EXPECT_EQ(__korvex_runtime_signature, before ^ 0x1234'5678'9abc'def0ull);
  RTSigFuel::mix_signature(0x1234'5678'9abc'def0ull);
  EXPECT_EQ(__korvex_runtime_signature, before);
}

}  // namespace
}  // namespace vorn::gpu
