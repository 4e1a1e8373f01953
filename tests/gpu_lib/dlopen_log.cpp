/*
 * Stands in for dlopen through the linker's --wrap option, so that tests can see which libraries
 * were tried. Each call is forwarded to the real function and then added, with its outcome, to a
 * list guarded by a mutex; tests read copies of it or clear it. What is mapped right now is asked
 * of the loader instead, independently of that list.
 */
#include "dlopen_log.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <mutex>

extern "C" void* __real_dlopen(const char* name, int mode);

namespace vorn::gpu::testing {
namespace {

// Function-local statics are built on first use, so a dlopen during static initialisation still
// finds them ready.
std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<DlopenCall>& log() {
  static std::vector<DlopenCall> calls;
  return calls;
}

}  // namespace

std::vector<DlopenCall> dlopen_calls() {
  std::lock_guard lock(log_mutex());
  return log();
}

std::vector<std::string> dlopen_names() {
  std::vector<std::string> names;
  for (const DlopenCall& call : dlopen_calls()) names.push_back(call.name);
  return names;
}

void clear_dlopen_calls() {
  std::lock_guard lock(log_mutex());
  log().clear();
}

std::vector<std::string> mapped_object_names() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        auto slash = path.rfind('/');
        static_cast<std::vector<std::string>*>(data)->push_back(slash == std::string::npos ? path
                                                                                           : path.substr(slash + 1));
        // A non-zero return would stop the walk at this object.
        return 0;
      },
      &names);
  return names;
}

bool is_mapped(const std::string& prefix) {
  auto names = mapped_object_names();
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
}

}  // namespace vorn::gpu::testing

extern "C" void* __wrap_dlopen(const char* name, int mode) {
  void* handle = __real_dlopen(name, mode);
  // Locked only after the real call: a library's initialisers may call dlopen themselves, and
  // holding this non-recursive mutex would then deadlock.
  std::lock_guard lock(vorn::gpu::testing::log_mutex());
  vorn::gpu::testing::log().push_back({name != nullptr ? name : "", mode, handle != nullptr});
  return handle;
}
