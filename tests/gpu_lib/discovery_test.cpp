// Discovery of the driver library. Each case runs in a process of its own
// whose LD_LIBRARY_PATH holds one folder of stand-in drivers (see
// CMakeLists.txt), so the cell starts empty and the loader sees only them.
#include <dlfcn.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fatal.h"
#include "dlopen_log.h"
#include "gpu/driver/sys/driver_table.h"
#include "gpu/driver/sys/driver_wrappers.h"

namespace vorn::gpu {
namespace {

using testing::dlopen_calls;
using testing::dlopen_names;
using testing::is_mapped;

// The order is part of what is tested, since the search must go through the names exactly like
// this. libcuda.so.1 is the thirteenth, so a folder holding only that file costs twelve failed
// attempts first.
const std::vector<std::string> kDriverCandidates = {
    "libcuda.so",           "libcuda64.so",       "libcuda64_12.so",      "libcuda64_126.so",     "libcuda64_126_0.so",
    "libcuda64_120_6.so",   "libcuda64_10.so",    "libcuda64_120_0.so",   "libcuda64_9.so",       "libcuda.so.12",
    "libcuda.so.11",        "libcuda.so.10",      "libcuda.so.1",         "libnvcuda.so",         "libnvcuda64.so",
    "libnvcuda64_12.so",    "libnvcuda64_126.so", "libnvcuda64_126_0.so", "libnvcuda64_120_6.so", "libnvcuda64_10.so",
    "libnvcuda64_120_0.so", "libnvcuda64_9.so",   "libnvcuda.so.12",      "libnvcuda.so.11",      "libnvcuda.so.10",
    "libnvcuda.so.1",
};

// n must not exceed the number of names, as the range is not checked.
std::vector<std::string> first(const std::vector<std::string>& names, std::size_t n) {
  return {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Runs one driver call and returns the fatal failure's message ("" if none).
std::string fatal_message_of_first_call() {
  // The driver's own status is dropped; only a FatalFailure counts, and any other exception passes
  // through to the test.
  try {
    (void)sys::cuInit(0);
  } catch (const FatalFailure& failure) {
    return failure.message();
  }
  return "";
}

// The state is checked before the first call to show that neither program start nor linking brings
// the driver in. The second cuInit must reuse the opened library, so one dlopen is logged for two
// calls.
TEST(DriverFirstCandidate, OpensOnFirstCallOnlyAndTriesNothingElse) {
  EXPECT_FALSE(sys::library_ready());
  EXPECT_TRUE(dlopen_calls().empty());
  EXPECT_FALSE(is_mapped("libcuda"));

  EXPECT_EQ(sys::cuInit(0), CUDA_SUCCESS);
  EXPECT_EQ(sys::cuInit(0), CUDA_SUCCESS);

  auto calls = dlopen_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "libcuda.so");
  // The mode must be RTLD_LAZY alone; an added flag such as RTLD_GLOBAL would fail the comparison.
  EXPECT_EQ(calls[0].mode, RTLD_LAZY);
  EXPECT_TRUE(calls[0].opened);
  EXPECT_TRUE(sys::library_ready());
  EXPECT_TRUE(is_mapped("libcuda.so"));
}

// The latch holds all eight threads until the last has arrived, so that their first calls collide.
// Each thread writes only its own slot, which needs no lock, and the slots start as
// CUDA_ERROR_UNKNOWN so that one never written would show.
TEST(DriverFirstCandidate, ConcurrentFirstUsersOpenTheLibraryOnce) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<CUresult> results(kThreads, CUDA_ERROR_UNKNOWN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = sys::cuInit(0);
    });
  }
  for (auto& thread : threads) thread.join();
  for (CUresult result : results) EXPECT_EQ(result, CUDA_SUCCESS);
  // A single entry means the threads that lost the race used the winner's library instead of
  // opening it again.
  EXPECT_EQ(dlopen_names(), std::vector<std::string>{"libcuda.so"});
}

TEST(DriverOnlySoOne, TwelveCandidatesFailBeforeTheThirteenthOpens) {
  EXPECT_EQ(sys::cuInit(0), CUDA_SUCCESS);
  auto calls = dlopen_calls();
  ASSERT_EQ(calls.size(), 13u);
  EXPECT_EQ(dlopen_names(), first(kDriverCandidates, 13));
  for (std::size_t i = 0; i < 12; ++i) EXPECT_FALSE(calls[i].opened) << calls[i].name;
  EXPECT_TRUE(calls[12].opened);
  for (const auto& call : calls) EXPECT_EQ(call.mode, RTLD_LAZY);
}

TEST(NoDriver, FailureNamesCudaAndListsAllCandidates) {
  // A machine with a driver installed system-wide cannot show this case.
  if (void* system_driver = dlopen("libcuda.so.1", RTLD_LAZY)) {
    dlclose(system_driver);
    GTEST_SKIP() << "a driver library is installed on the loader's default path";
  }
  // The probe above went through the logged dlopen as well, so its entry has to go before the
  // search is compared.
  testing::clear_dlopen_calls();
  std::string expected = "Unable to dynamically load the \"cuda\" shared library - searched for library names: [";
  // The first name gets only an opening quote and later ones a comma before it, giving
  // "libcuda.so", "libcuda64.so" and so on.
  for (std::size_t i = 0; i < kDriverCandidates.size(); ++i)
    expected += (i ? ", \"" : "\"") + kDriverCandidates[i] + "\"";
  expected +=
      "]. Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If the shared library is "
      "present on the system under a different name than one of those listed above, please open a GitHub issue.";

  EXPECT_EQ(fatal_message_of_first_call(), expected);
  EXPECT_EQ(dlopen_names(), kDriverCandidates);
  EXPECT_FALSE(sys::library_ready());
}

TEST(NoDriver, FailedInitialisationLeavesTheCellEmptyAndTheNextUseSearchesAgain) {
  namespace fs = std::filesystem;
  const fs::path folder = VORN_RETRY_DIR;
  // Removes a copy left by an interrupted run. This must come before the probe, which could
  // otherwise find that copy and skip the test as if a driver were installed.
  fs::remove(folder / "libcuda.so.1");
  if (void* system_driver = dlopen("libcuda.so.1", RTLD_LAZY)) {
    dlclose(system_driver);
    GTEST_SKIP() << "a driver library is installed on the loader's default path";
  }
  testing::clear_dlopen_calls();

  EXPECT_NE(fatal_message_of_first_call(), "");
  EXPECT_FALSE(sys::library_ready());
  EXPECT_EQ(dlopen_names(), kDriverCandidates);

  // The driver appears: the next use starts again from the first candidate.
  testing::clear_dlopen_calls();
  // The driver is copied in under the thirteenth name, so the second search must miss twelve times
  // again. That tells a fresh start from one that resumes or remembers the earlier failure.
  fs::copy_file(VORN_STANDIN_DRIVER, folder / "libcuda.so.1", fs::copy_options::overwrite_existing);
  EXPECT_EQ(sys::cuInit(0), CUDA_SUCCESS);
  EXPECT_TRUE(sys::library_ready());
  EXPECT_EQ(dlopen_names(), first(kDriverCandidates, 13));
  // Leaves the folder empty for the next run.
  fs::remove(folder / "libcuda.so.1");
}

// A library that opens but lacks a function ends the search with a fatal failure, unlike one that
// cannot be opened, which moves it on to the next name. The second attempt must behave the same,
// so nothing of the first may be kept.
TEST(DriverLacksFunction, FailsWithExpectedSymbolAndTriesNoLaterCandidate) {
  // The folder also holds a complete libcuda.so.1, which must not be tried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Without this the second attempt would see two entries in the log instead of its own one.
    testing::clear_dlopen_calls();
    std::string message = fatal_message_of_first_call();
    EXPECT_EQ(message.rfind("Expected symbol in library: ", 0), 0u) << message;
    EXPECT_NE(message.find("cuStreamQuery"), std::string::npos) << message;
    EXPECT_EQ(dlopen_names(), std::vector<std::string>{"libcuda.so"});
    EXPECT_FALSE(sys::library_ready());
    // The library that failed to bind was closed again.
    EXPECT_FALSE(is_mapped("libcuda"));
  }
}

}  // namespace
}  // namespace vorn::gpu
