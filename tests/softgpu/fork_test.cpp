// A process forked after the driver was initialised inherits none of its
// threads. The vendor's driver refuses to work in such a child; so does this
// one, with CUDA_ERROR_NOT_INITIALIZED, instead of queueing work that would
// never run.
#include <sys/wait.h>
#include <unistd.h>

#include "driver_test_support.h"

namespace softgpu_test {
namespace {

using ForkTest = DriverTest;

TEST_F(ForkTest, ChildOfAnInitialisedDriverIsRefused) {
  CUstream stream = nullptr;
  CU_ASSERT(cuStreamCreate(&stream, 0));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code: one bit per call that did not answer as expected.
    int wrong = 0;
    CUdeviceptr p = 0;
    const char* name = nullptr;
    if (cuMemAlloc_v2(&p, 16) != CUDA_ERROR_NOT_INITIALIZED) wrong |= 1;
    if (cuStreamSynchronize(stream) != CUDA_ERROR_NOT_INITIALIZED) wrong |= 2;
    if (cuStreamDestroy_v2(stream) != CUDA_ERROR_NOT_INITIALIZED) wrong |= 4;
    if (cuInit(0) != CUDA_ERROR_NOT_INITIALIZED) wrong |= 8;
    if (cuGetErrorName(CUDA_ERROR_NOT_INITIALIZED, &name) != CUDA_SUCCESS) wrong |= 16;  // texts still work
    _exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit mask of calls that answered wrongly in the child";
  // The parent is untouched.
  CU_ASSERT(cuStreamSynchronize(stream));
  CU_ASSERT(cuStreamDestroy_v2(stream));
}

}  // namespace
}  // namespace softgpu_test
