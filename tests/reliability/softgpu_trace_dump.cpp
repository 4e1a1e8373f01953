// Preloaded into a process under test: when the process ends normally, the
// software GPU's call trace (switched on with SOFTGPU_TRACE=1) is written to
// the file named by VORN_TRACE_DUMP, one driver function a line. Built
// without sanitizers, since it is loaded before the executable's runtime.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using TraceRead = std::size_t (*)(char*, std::size_t);

__attribute__((destructor)) void dump_trace() {
  const char* path = std::getenv("VORN_TRACE_DUMP");
  if (path == nullptr) return;
  // The GPU layer opens the driver privately, so it is looked up by soname.
  void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (driver == nullptr) return;  // this process never loaded the software GPU
  auto read = reinterpret_cast<TraceRead>(dlsym(driver, "softgpu_trace_read"));
  if (read == nullptr) return;
  std::string trace(read(nullptr, 0) + 1, '\0');
  trace.resize(read(trace.data(), trace.size()));
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fwrite(trace.data(), 1, trace.size(), file);
    std::fclose(file);
  }
}

}  // namespace
