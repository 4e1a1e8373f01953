#include "host/plugin_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>

namespace vorn::host {
namespace {

// The counters are changed with relaxed atomics inside the plug-in.
std::atomic_ref<std::uint64_t> word(volatile std::uint64_t* address) {
  return std::atomic_ref<std::uint64_t>(*const_cast<std::uint64_t*>(address));
}

}  // namespace

// What the loader would only call "cannot open shared object file", named
// from the file's header: not ELF, or ELF for another machine or word size.
std::optional<std::string> foreign_header(const std::string& path) {
  unsigned char header[sizeof(Elf64_Ehdr)] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;  // the loader says why
  const std::size_t got = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  if (got < EI_NIDENT || std::memcmp(header, ELFMAG, SELFMAG) != 0) {
    std::string start;
    for (std::size_t i = 0; i < std::min<std::size_t>(got, 8); ++i) {
      char byte[8];
      std::snprintf(byte, sizeof byte, std::isprint(header[i]) ? "%c" : "\\x%02x", header[i]);
      start += byte;
    }
    return "it is not an ELF file (it begins \"" + start + "\")";
  }
  const auto machine_name = [](unsigned machine) -> std::string {
    switch (machine) {
      case EM_X86_64: return "x86-64";
      case EM_386: return "32-bit x86";
      case EM_AARCH64: return "AArch64";
      case EM_ARM: return "32-bit ARM";
      case EM_RISCV: return "RISC-V";
      case EM_PPC64: return "64-bit PowerPC";
      case EM_S390: return "s390";
      default: return "ELF machine " + std::to_string(machine);
    }
  };
  if (got < sizeof(Elf64_Ehdr) || header[EI_CLASS] != ELFCLASS64)
    return std::string("it is a 32-bit ELF file, not for this 64-bit host");
  Elf64_Ehdr elf;
  std::memcpy(&elf, header, sizeof elf);
  constexpr unsigned kHostMachine =
#if defined(__x86_64__)
      EM_X86_64;
#elif defined(__aarch64__)
      EM_AARCH64;
#else
      EM_NONE;
#endif
  if (kHostMachine != EM_NONE && elf.e_machine != kHostMachine)
    return "it is built for " + machine_name(elf.e_machine) + ", not for this host's " + machine_name(kHostMachine);
  if (elf.e_type != ET_DYN) return std::string("it is an ELF file but not a shared library");
  return std::nullopt;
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

void PluginLibrary::set_fuel_remaining(std::int64_t budget) const {
  word(counters_[kFuelRemaining]).store(static_cast<std::uint64_t>(budget), std::memory_order_relaxed);
}

}  // namespace vorn::host
