#include "host/elf_header.h"

#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace vorn::host {
namespace {

static_assert(sizeof(Elf64_Ehdr) == kPluginHeaderBytes);

std::string machine_name(unsigned machine) {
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
}

constexpr unsigned kHostMachine =
#if defined(__x86_64__)
    EM_X86_64;
#elif defined(__aarch64__)
    EM_AARCH64;
#else
    EM_NONE;
#endif

}  // namespace

std::optional<std::string> foreign_plugin_header(std::span<const unsigned char> header) {
  if (header.size() < SELFMAG || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0) {
    std::string start;
    for (std::size_t i = 0; i < std::min<std::size_t>(header.size(), 8); ++i) {
      char byte[8];
      std::snprintf(byte, sizeof byte, std::isprint(header[i]) ? "%c" : "\\x%02x", header[i]);
      start += byte;
    }
    return "it is not an ELF file (it begins \"" + start + "\")";
  }
  if (header.size() <= EI_CLASS || header[EI_CLASS] != ELFCLASS64)
    return std::string("it is not a 64-bit ELF file, as this host is");
  if (header.size() < sizeof(Elf64_Ehdr)) return std::string("its ELF header is cut short");
  Elf64_Ehdr elf;
  std::memcpy(&elf, header.data(), sizeof elf);
  if (header[EI_DATA] != ELFDATA2LSB) return std::string("it is a big-endian ELF file");
  if (kHostMachine != EM_NONE && elf.e_machine != kHostMachine)
    return "it is built for " + machine_name(elf.e_machine) + ", not for this host's " + machine_name(kHostMachine);
  if (elf.e_type != ET_DYN) return std::string("it is an ELF file but not a shared library");
  return std::nullopt;
}

}  // namespace vorn::host
