#include "host/budgeted_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vorn::host {
namespace {

// Far beyond any real plug-in's dynamic symbols and names: a larger table is
// refused rather than read.
constexpr std::uint64_t kMaxTableBytes = std::uint64_t(64) << 20;
constexpr std::array<std::string_view, 2> kExportedFunctions{"entry_point", "help"};

// [offset, offset + length) lies within a file of `size` bytes.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

class ElfReader {
 public:
  ElfReader(const std::string& path, std::uint64_t size, const ReadAt& read_at)
      : path_(path), size_(size), read_at_(read_at) {}

  Error refuse(const std::string& why) const { return Error("plug-in '" + path_ + "' " + why); }

  template <class T>
  bool read(std::uint64_t offset, T& out) const {
    return within(offset, sizeof out, size_) && read_at_(offset, &out, sizeof out);
  }

  bool read_bytes(std::uint64_t offset, std::uint64_t length, std::vector<char>& out) const {
    if (!within(offset, length, size_) || length > kMaxTableBytes) return false;
    out.resize(length);
    return length == 0 || read_at_(offset, out.data(), length);
  }

 private:
  const std::string& path_;
  std::uint64_t size_;
  const ReadAt& read_at_;
};

bool is_elf64_little_endian(const Elf64_Ehdr& header) {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
         header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_shentsize == sizeof(Elf64_Shdr);
}

Outcome<void> copy_file(int from, int to, std::uint64_t size) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const ssize_t sent = ::sendfile(to, from, &offset, size - static_cast<std::uint64_t>(offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0)
      return fail(Error(std::string("cannot copy the file: ") + (sent < 0 ? std::strerror(errno) : "it shrank")));
  }
  return {};
}

ReadAt reader_of(int fd) {
  return [fd](std::uint64_t offset, void* out, std::size_t length) {
    return ::pread(fd, out, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  };
}

}  // namespace

Outcome<PluginSymbols> read_plugin_symbols(const std::string& path, std::uint64_t size, const ReadAt& read_at) {
  const ElfReader file(path, size, read_at);
  Elf64_Ehdr header{};
  if (!file.read(0, header) || !is_elf64_little_endian(header))
    return fail(file.refuse("cannot be loaded: it is not a 64-bit little-endian ELF file"));
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (!file.read(header.e_shoff + i * sizeof(Elf64_Shdr), sections[i]))
      return fail(file.refuse("has section headers beyond its end"));

  const Elf64_Shdr* symbols = nullptr;
  for (const Elf64_Shdr& section : sections)
    if (section.sh_type == SHT_DYNSYM) symbols = &section;
  if (symbols == nullptr || symbols->sh_entsize != sizeof(Elf64_Sym) || symbols->sh_link >= sections.size())
    return fail(file.refuse("has no dynamic symbol table"));
  std::vector<char> table, names;
  if (!file.read_bytes(symbols->sh_offset, symbols->sh_size, table) ||
      !file.read_bytes(sections[symbols->sh_link].sh_offset, sections[symbols->sh_link].sh_size, names))
    return fail(file.refuse("has a dynamic symbol table beyond its end"));

  PluginSymbols exports;
  CounterPlaces& places = exports.counters;
  // The exports the host needs, in the order the loader's check names a missing one.
  std::array<bool, 2> functions_found{};
  std::array<bool, kCounters.size()> found{};
  for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= table.size(); at += sizeof(Elf64_Sym)) {
    Elf64_Sym symbol{};
    std::memcpy(&symbol, table.data() + at, sizeof symbol);
    if (symbol.st_name >= names.size() || symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= sections.size()) continue;
    const char* name = names.data() + symbol.st_name;
    const std::string_view name_view(name, strnlen(name, names.size() - symbol.st_name));
    for (std::size_t i = 0; i < kExportedFunctions.size(); ++i)
      functions_found[i] = functions_found[i] || name_view == kExportedFunctions[i];
    exports.unpoliced = exports.unpoliced || name_view == kUnpolicedMarker;
    for (std::size_t i = 0; i < kCounters.size(); ++i) {
      if (found[i] || name_view != kCounters[i].name) continue;
      const Elf64_Shdr& section = sections[symbol.st_shndx];
      if (symbol.st_size < sizeof(std::uint64_t) || symbol.st_value < section.sh_addr ||
          !within(symbol.st_value - section.sh_addr, sizeof(std::uint64_t), section.sh_size))
        return fail(file.refuse("has a counter " + std::string(name_view) + " that is not an 8-byte word"));
      found[i] = true;
      if (section.sh_type == SHT_NOBITS) continue;
      const std::uint64_t offset = section.sh_offset + (symbol.st_value - section.sh_addr);
      if (offset < section.sh_offset || !within(offset, sizeof(std::uint64_t), size))
        return fail(file.refuse("has a counter " + std::string(name_view) + " beyond its end"));
      places[i] = {true, offset};
    }
  }
  for (std::size_t i = 0; i < kExportedFunctions.size(); ++i)
    if (!functions_found[i]) return fail(file.refuse("does not export " + std::string(kExportedFunctions[i])));
  for (std::size_t i = 0; i < kCounters.size(); ++i)
    if (!found[i]) return fail(file.refuse("does not export " + std::string(kCounters[i].name)));
  if (!places[kFuelRemaining].in_file)
    return fail(file.refuse("has no initial value of " + std::string(kCounters[kFuelRemaining].name)));
  return exports;
}

Outcome<PluginSymbols> read_plugin_file_symbols(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0)
    return fail(Error("plug-in '" + path + "' cannot be opened: " + std::strerror(errno)));
  return read_plugin_symbols(path, static_cast<std::uint64_t>(info.st_size), reader_of(file.get()));
}

Outcome<BudgetedImage> budgeted_image(const std::string& path, const std::string& read_from, std::int64_t budget) {
  const UniqueFd source(::open(read_from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!source.valid() || ::fstat(source.get(), &info) != 0)
    return fail(Error("plug-in '" + path + "' cannot be opened: " + std::strerror(errno)));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  BudgetedImage image;
  image.fd = UniqueFd(::memfd_create("vorn-plugin", MFD_CLOEXEC));
  if (!image.fd.valid()) return fail(Error(std::string("cannot make the plug-in's image: ") + std::strerror(errno)));
  if (auto copied = copy_file(source.get(), image.fd.get(), size); !copied.ok())
    return fail(Error("plug-in '" + path + "' " + std::string(copied.error().message())));

  const int copy = image.fd.get();
  const ReadAt read_at = reader_of(copy);
  VORN_TRY_ASSIGN(const PluginSymbols symbols, read_plugin_symbols(path, size, read_at));
  const CounterPlaces& places = symbols.counters;
  if (::pwrite(copy, &budget, sizeof budget, static_cast<off_t>(places[kFuelRemaining].offset)) != sizeof budget)
    return fail(Error(std::string("cannot set the budget in the plug-in's image: ") + std::strerror(errno)));
  for (std::size_t i = 0; i < kCounters.size(); ++i)
    if (places[i].in_file && !read_at(places[i].offset, &image.initial[i], sizeof image.initial[i]))
      return fail(Error("cannot read the plug-in's image"));
  image.load_path = "/proc/self/fd/" + std::to_string(copy);
  return image;
}

}  // namespace vorn::host
