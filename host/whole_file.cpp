#include "host/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <streambuf>
#include <string>

namespace vorn::host {
namespace {

namespace fs = std::filesystem;

Error cannot_write(const fs::path& path, int error) {
  return Error("cannot write '" + path.string() + "': " + std::strerror(error));
}

// A stream buffer over a descriptor that remembers the first failed write's errno.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor) { setp(buffer_, buffer_ + sizeof buffer_); }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const char* next = pbase();
    while (error_ == 0 && next < pptr()) {
      const ssize_t written = ::write(descriptor_, next, std::size_t(pptr() - next));
      if (written > 0) next += written;
      else if (written == 0) error_ = ENOSPC;
      else if (errno != EINTR) error_ = errno;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_ == 0;
  }

  int descriptor_;
  int error_ = 0;
  char buffer_[1 << 16];
};

// The file a path names once its symbolic links are followed, so that
// replacing it replaces what the link points at, not the link.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error))) return path;
  const fs::path target = fs::weakly_canonical(path, error);
  return error ? path : target;
}

// What a new file gets: the permissions `open` would give it under the umask.
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return mode_t(0666 & ~std::stoul(line.substr(6), nullptr, 8));
  return 0644;
}

struct Destination {
  fs::path target;      // the file that is replaced (links followed)
  bool replace = true;  // false: not a regular file, written in place
  mode_t mode = 0;      // of the replacement
};

Outcome<Destination> destination_of(const fs::path& path) {
  Destination destination{resolved(path)};
  struct stat existing {};
  if (::stat(destination.target.c_str(), &existing) != 0) {
    if (errno != ENOENT) return fail(cannot_write(path, errno));
    destination.mode = new_file_mode();
    return destination;
  }
  if (S_ISDIR(existing.st_mode)) return fail(cannot_write(path, EISDIR));
  if (::access(destination.target.c_str(), W_OK) != 0) return fail(cannot_write(path, errno));
  destination.replace = S_ISREG(existing.st_mode);
  destination.mode = existing.st_mode & 07777;
  return destination;
}

// A new empty file beside `target`, open for writing, with its name.
Outcome<std::pair<int, fs::path>> temporary_beside(const fs::path& path, const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string name = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0) return fail(cannot_write(path, errno));
  return std::pair{descriptor, fs::path(name)};
}

void sync_folder(const fs::path& target) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  ::fsync(descriptor);
  ::close(descriptor);
}

Outcome<void> write_in_place(const fs::path& path, const Destination& destination,
                             const std::function<Outcome<void>(std::ostream&)>& write) {
  const int descriptor = ::open(destination.target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (descriptor < 0) return fail(cannot_write(path, errno));
  DescriptorBuffer buffer(descriptor);
  std::ostream stream(&buffer);
  Outcome<void> written = write(stream);
  stream.flush();
  ::close(descriptor);
  if (!written.ok()) return written;
  if (buffer.error() != 0) return fail(cannot_write(path, buffer.error()));
  return {};
}

}  // namespace

Outcome<void> check_whole_file_destination(const fs::path& path) {
  VORN_TRY_ASSIGN(const Destination destination, destination_of(path));
  if (!destination.replace) {
    const int descriptor = ::open(destination.target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0 && errno != ENXIO) return fail(cannot_write(path, errno));
    if (descriptor >= 0) ::close(descriptor);
    return {};
  }
  VORN_TRY_ASSIGN(const auto temporary, temporary_beside(path, destination.target));
  // One byte forced out: a full file system refuses it now, not hours later.
  int error = 0;
  if (::write(temporary.first, "\n", 1) != 1) error = errno != 0 ? errno : ENOSPC;
  else if (::fsync(temporary.first) != 0) error = errno;
  ::close(temporary.first);
  ::unlink(temporary.second.c_str());
  if (error != 0) return fail(cannot_write(path, error));
  return {};
}

Outcome<void> write_whole_file(const fs::path& path, const std::function<Outcome<void>(std::ostream&)>& write) {
  VORN_TRY_ASSIGN(const Destination destination, destination_of(path));
  if (!destination.replace) return write_in_place(path, destination, write);
  VORN_TRY_ASSIGN(const auto temporary, temporary_beside(path, destination.target));
  const auto [descriptor, name] = temporary;
  DescriptorBuffer buffer(descriptor);
  std::ostream stream(&buffer);
  Outcome<void> written = write(stream);
  stream.flush();
  int error = buffer.error();
  if (written.ok() && error == 0) {
    if (::fchmod(descriptor, destination.mode) != 0 || ::fsync(descriptor) != 0) error = errno;
  }
  if (::close(descriptor) != 0 && written.ok() && error == 0) error = errno;
  if (written.ok() && error == 0 && ::rename(name.c_str(), destination.target.c_str()) != 0) error = errno;
  if (!written.ok() || error != 0) {
    ::unlink(name.c_str());
    if (!written.ok()) return written;
    return fail(cannot_write(path, error));
  }
  sync_folder(destination.target);
  return {};
}

Outcome<void> write_whole_file(const fs::path& path, std::string_view contents) {
  return write_whole_file(path, [contents](std::ostream& stream) -> Outcome<void> {
    stream.write(contents.data(), std::streamsize(contents.size()));
    return {};
  });
}

}  // namespace vorn::host
