#pragma once
// Files the host writes are replaced whole: the contents go to a temporary
// file in the destination's folder, which is renamed over the destination
// only once every byte is on disk. A reader sees the old file or the new
// one, never half of one, and a failed write leaves the old file as it was.
// A destination that is not a regular file (a terminal, /dev/null, a pipe)
// cannot be replaced and is written in place.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>

#include "common/error_object.h"

namespace vorn::host {

// Refuses, before any work, a destination that could not take a byte: a
// missing or read-only folder, a folder whose file system is full, a
// directory, an existing file that may not be written. Leaves nothing behind.
Outcome<void> check_whole_file_destination(const std::filesystem::path& path);

// Replaces `path` with what `write` puts on the stream; an error from
// `write` or from the disk leaves `path` as it was and the temporary removed.
Outcome<void> write_whole_file(const std::filesystem::path& path,
                               const std::function<Outcome<void>(std::ostream&)>& write);
Outcome<void> write_whole_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace vorn::host
