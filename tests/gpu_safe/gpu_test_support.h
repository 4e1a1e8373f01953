#pragma once
// Shared fixture of the GPU layer's tests: a context on the software GPU, its
// test controls (call trace, fault injection, live-object counts) and the
// test modules.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/shared_handle.h"
#include "gpu/driver/safe/core/cuda_context.h"
#include "gpu/driver/safe/core/cuda_module.h"
#include "gpu/driver/safe/core/cuda_stream.h"
#include "gpu/driver/safe/core/stream_buffers.h"
#include "gpu/driver/safe/launch/launch_args.h"

namespace vorn::gpu::testing {

// The driver object kinds the software GPU counts.
inline const std::vector<std::string> kObjectKinds = {"allocations", "streams", "events", "modules", "contexts"};
using LiveCounts = std::map<std::string, std::int64_t>;

LiveCounts live_counts();
// The driver functions called while `work` runs, in call order.
std::vector<std::string> traced(const std::function<void()>& work);
// The device addresses released (cuMemFree, cuMemFreeAsync) while `work` ran, in order.
std::vector<std::uint64_t> released_while(const std::function<void()>& work);
// Only the calls named in `names`, in call order.
std::vector<std::string> only(const std::vector<std::string>& calls, const std::vector<std::string>& names);
// The `nth` call (1-based, counted from now) of `function` fails with `status`.
void fail_call(const std::string& function, unsigned nth, CUresult status);
void clear_faults();

// Paths of the test modules: small kernels without "finalize_kernel", a
// scripted "finalize_kernel", and the host's real module.
std::string test_kernels_path();
std::string scripted_finalize_path();
std::string host_kernels_path();

// 8-byte device globals of a module, read and written synchronously.
std::uint64_t read_global(CudaModule& module, const char* name);
void write_global(CudaModule& module, const char* name, std::uint64_t value);

namespace {
// Parameterised cases print as their name, so that the discovered test names
// stay the same from build to build (the test files' unnamed namespace is
// this one, where the printer looks).
template <class Case>
requires requires(const Case& c) { *c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Shared<CudaModule> load(const std::string& path);

  Shared<CudaContext> ctx;
};

}  // namespace vorn::gpu::testing
