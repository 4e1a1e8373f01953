// What every single-source test program uses: a failed runtime call ends the
// program with its name and the runtime's text.
#pragma once
#include <cstdio>
#include <cstdlib>

#define CHECK(call)                                                                                               \
  do {                                                                                                            \
    cudaError_t check_status = (call);                                                                            \
    if (check_status != cudaSuccess) {                                                                            \
      std::printf("FAIL %s: %s (%s)\n", #call, cudaGetErrorName(check_status), cudaGetErrorString(check_status)); \
      std::exit(1);                                                                                               \
    }                                                                                                             \
  } while (0)

#define EXPECT(condition)                                      \
  do {                                                         \
    if (!(condition)) {                                        \
      std::printf("FAIL line %d: %s\n", __LINE__, #condition); \
      std::exit(1);                                            \
    }                                                          \
  } while (0)
