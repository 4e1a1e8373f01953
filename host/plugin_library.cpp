#include "host/plugin_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <optional>

#include "host/elf_header.h"

namespace vorn::host {
namespace {

// The counters are changed with relaxed atomics inside the plug-in.
std::atomic_ref<std::uint64_t> word(volatile std::uint64_t* address) {
  return std::atomic_ref<std::uint64_t>(*const_cast<std::uint64_t*>(address));
}

}  // namespace

// The file's first bytes, for what the loader would only call "cannot open
// shared object file".
std::optional<std::string> foreign_header(const std::string& path) {
  unsigned char header[kPluginHeaderBytes] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;  // the loader says why
  const std::size_t got = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  return foreign_plugin_header({header, got});
}

Outcome<void> check_plugin_file(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return fail(Error("plug-in '" + path + "' does not exist"));
  if (!S_ISREG(info.st_mode)) return fail(Error("plug-in '" + path + "' is not a file"));
  if (auto foreign = foreign_header(path)) return fail(Error("plug-in '" + path + "' cannot be loaded: " + *foreign));
  return {};
}

Outcome<PluginLibrary> PluginLibrary::open(const std::string& path, const std::string& load_from) {
  if (load_from.empty()) VORN_TRY(check_plugin_file(path));
  // A name without a slash would make the loader search its path instead.
  const std::string load_path = !load_from.empty()                    ? load_from
                                : path.find('/') == std::string::npos ? "./" + path
                                                                      : path;
  void* handle = dlopen(load_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return fail(Error("plug-in '" + path + "' cannot be loaded: " + (reason ? reason : "unknown loader error")));
  }
  PluginLibrary library;
  library.path_ = path;
  auto missing = [&](std::string_view name) {
    dlclose(handle);
    return Error("plug-in '" + path + "' does not export " + std::string(name));
  };
  library.entry_point_ = reinterpret_cast<EntryPointFn>(dlsym(handle, "entry_point"));
  if (library.entry_point_ == nullptr) return fail(missing("entry_point"));
  library.help_ = reinterpret_cast<HelpFn>(dlsym(handle, "help"));
  if (library.help_ == nullptr) return fail(missing("help"));
  for (std::size_t i = 0; i < kCounters.size(); ++i) {
    const std::string name(kCounters[i].name);
    library.counters_[i] = static_cast<std::uint64_t*>(dlsym(handle, name.c_str()));
    if (library.counters_[i] == nullptr) return fail(missing(name));
  }
  return library;
}

CounterSnapshot PluginLibrary::read_counters() const {
  CounterSnapshot snapshot{};
  for (std::size_t i = 0; i < kCounters.size(); ++i) snapshot[i] = word(counters_[i]).load(std::memory_order_relaxed);
  return snapshot;
}

}  // namespace vorn::host
