/* A program that knows only the driver API's published C interface: it
 * creates a context, allocates, copies, loads a kernel module, launches,
 * synchronizes and checks what it reads back.
 *
 *   driver_c_program <kernel module>
 *
 * Prints "results correct" and exits 0 on success; otherwise names the call
 * that failed with its status name and exits 1. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The few declarations this program needs, as the driver API publishes them.
 * The sized functions are the driver's _v2 entry points (the published header
 * maps the plain names onto them). */
typedef int CUresult;
typedef int CUdevice;
typedef unsigned long long CUdeviceptr;
typedef struct CUctx_st* CUcontext;
typedef struct CUmod_st* CUmodule;
typedef struct CUfunc_st* CUfunction;
typedef struct CUstream_st* CUstream;

CUresult cuInit(unsigned int flags);
CUresult cuDeviceGet(CUdevice* device, int ordinal);
CUresult cuDeviceGetName(char* name, int len, CUdevice dev);
CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev);
CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice dev);
CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice dev);
CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev);
CUresult cuCtxSetCurrent(CUcontext context);
CUresult cuCtxSynchronize(void);
CUresult cuStreamCreate(CUstream* stream, unsigned int flags);
CUresult cuStreamSynchronize(CUstream stream);
CUresult cuStreamDestroy_v2(CUstream stream);
CUresult cuMemAlloc_v2(CUdeviceptr* address, size_t bytes);
CUresult cuMemFree_v2(CUdeviceptr address);
CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source, size_t bytes);
CUresult cuMemcpyDtoHAsync_v2(void* destination, CUdeviceptr source, size_t bytes, CUstream stream);
CUresult cuModuleLoad(CUmodule* module, const char* path);
CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name);
CUresult cuModuleUnload(CUmodule module);
CUresult cuLaunchKernel(CUfunction f, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                        unsigned int block_x, unsigned int block_y, unsigned int block_z, unsigned int shared_bytes,
                        CUstream stream, void** params, void** extra);
CUresult cuGetErrorName(CUresult status, const char** name);

enum { ATTRIBUTE_MULTIPROCESSOR_COUNT = 16, ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115, STREAM_NON_BLOCKING = 1 };

static int check(CUresult status, const char* call) {
  if (status == 0) return 1;
  const char* name = "an unknown status";
  cuGetErrorName(status, &name);
  printf("%s failed: %s\n", call, name);
  // Out before the leak checker's report at exit, which ends the process
  // without flushing (the buffers of an early return are not freed).
  fflush(stdout);
  return 0;
}

#define CHECK(call) \
  if (!check(call, #call)) return 1

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <kernel module>\n", argv[0]);
    return 2;
  }
  enum { count = 10000, block = 128 };
  CUdevice device;
  CUcontext context;
  char name[128];
  size_t total = 0;
  int multiprocessors = 0, pools = -1;
  CHECK(cuInit(0));
  CHECK(cuDeviceGet(&device, 0));
  CHECK(cuDeviceGetName(name, sizeof name, device));
  CHECK(cuDeviceTotalMem_v2(&total, device));
  CHECK(cuDeviceGetAttribute(&multiprocessors, ATTRIBUTE_MULTIPROCESSOR_COUNT, device));
  CHECK(cuDeviceGetAttribute(&pools, ATTRIBUTE_MEMORY_POOLS_SUPPORTED, device));
  printf("device: %s, %d multiprocessors\ndevice memory: %zu bytes\nmemory pools: %d\n", name, multiprocessors, total,
         pools);
  CHECK(cuDevicePrimaryCtxRetain(&context, device));
  CHECK(cuCtxSetCurrent(context));

  // Static, so a failed call's early return leaves nothing unreleased.
  static float host[count];
  for (unsigned i = 0; i < count; ++i) host[i] = (float)i * 0.5f;
  CUdeviceptr values, indices;
  CHECK(cuMemAlloc_v2(&values, count * sizeof(float)));
  CHECK(cuMemAlloc_v2(&indices, count * sizeof(unsigned)));
  CHECK(cuMemcpyHtoD_v2(values, host, count * sizeof(float)));

  CUmodule module;
  CUfunction add_scalar, fill_index;
  CHECK(cuModuleLoad(&module, argv[1]));
  CHECK(cuModuleGetFunction(&add_scalar, module, "add_scalar"));
  CHECK(cuModuleGetFunction(&fill_index, module, "fill_index"));
  CUstream stream;
  CHECK(cuStreamCreate(&stream, STREAM_NON_BLOCKING));
  float addend = 2.0f;
  unsigned n = count;
  void* add_params[] = {&values, &addend, &n};
  void* fill_params[] = {&indices, &n};
  CHECK(cuLaunchKernel(add_scalar, (count + block - 1) / block, 1, 1, block, 1, 1, 0, stream, add_params, NULL));
  CHECK(cuLaunchKernel(fill_index, (count + block - 1) / block, 1, 1, block, 1, 1, 0, stream, fill_params, NULL));
  CHECK(cuStreamSynchronize(stream));

  float* back = malloc(count * sizeof(float));
  unsigned* index_back = malloc(count * sizeof(unsigned));
  if (!back || !index_back) return 1;
  CHECK(cuMemcpyDtoHAsync_v2(back, values, count * sizeof(float), stream));
  CHECK(cuMemcpyDtoHAsync_v2(index_back, indices, count * sizeof(unsigned), stream));
  CHECK(cuStreamSynchronize(stream));
  unsigned wrong = 0;
  for (unsigned i = 0; i < count; ++i) wrong += back[i] != host[i] + 2.0f || index_back[i] != i;
  // The process's threads once a grid has run: the pool's size shows in them.
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  while (status && fgets(line, sizeof line, status))
    if (strncmp(line, "Threads:", 8) == 0) printf("process threads:%s", line + 8);
  if (status) fclose(status);

  CHECK(cuStreamDestroy_v2(stream));
  CHECK(cuModuleUnload(module));
  CHECK(cuMemFree_v2(values));
  CHECK(cuMemFree_v2(indices));
  CHECK(cuCtxSynchronize());
  CHECK(cuDevicePrimaryCtxRelease_v2(device));
  free(back);
  free(index_back);
  if (wrong) {
    printf("%u results wrong\n", wrong);
    return 1;
  }
  printf("results correct\n");
  return 0;
}
