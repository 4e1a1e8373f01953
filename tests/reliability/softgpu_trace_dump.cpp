// Preloaded into a process under test: when the process ends normally, what
// the software GPU saw is written out:
//   VORN_TRACE_DUMP  the call trace (switched on with SOFTGPU_TRACE=1), one
//                    driver function a line;
//   VORN_LIVE_DUMP   the driver objects still alive, "<kind> <count>" a line.
// Built without sanitizers, since it is loaded before the executable's runtime.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using TraceRead = std::size_t (*)(char*, std::size_t);
using LiveObjects = long long (*)(const char*);

void write_file(const char* path, const std::string& text) {
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}

__attribute__((destructor)) void dump() {
  const char* trace_path = std::getenv("VORN_TRACE_DUMP");
  const char* live_path = std::getenv("VORN_LIVE_DUMP");
  if (trace_path == nullptr && live_path == nullptr) return;
  // The GPU layer opens the driver privately, so it is looked up by soname.
  void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (driver == nullptr) return;  // this process never loaded the software GPU
  auto read = reinterpret_cast<TraceRead>(dlsym(driver, "softgpu_trace_read"));
  auto live = reinterpret_cast<LiveObjects>(dlsym(driver, "softgpu_live_objects"));
  if (trace_path != nullptr && read != nullptr) {
    std::string trace(read(nullptr, 0) + 1, '\0');
    trace.resize(read(trace.data(), trace.size()));
    write_file(trace_path, trace);
  }
  if (live_path != nullptr && live != nullptr) {
    std::string counts;
    for (const char* kind : {"allocations", "streams", "events", "modules", "contexts", "graphs", "external_memory"})
      counts += std::string(kind) + " " + std::to_string(live(kind)) + "\n";
    write_file(live_path, counts);
  }
}

}  // namespace
