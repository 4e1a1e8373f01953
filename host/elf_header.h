#pragma once
// What a plug-in file's first bytes tell against it, so that a file the
// loader would only call "cannot open shared object file" is named for what
// it is: not ELF, ELF of another word size or machine, not a shared library.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace vorn::host {

// The bytes the reader looks at: a 64-bit ELF header.
inline constexpr std::size_t kPluginHeaderBytes = 64;

// Why a file beginning with `header` (up to kPluginHeaderBytes of it) cannot
// be this host's plug-in, or nothing when its header allows it.
std::optional<std::string> foreign_plugin_header(std::span<const unsigned char> header);

}  // namespace vorn::host
