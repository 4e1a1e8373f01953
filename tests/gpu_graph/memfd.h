#pragma once
// Anonymous memory behind a file descriptor, as another API or process would
// export it, and a test of whether a descriptor is still open.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace vorn::gpu::testing {

// A descriptor of `bytes` zero bytes, with `words` written from offset `at`.
inline int memfd_with(std::size_t bytes, const std::vector<std::uint32_t>& words = {}, off_t at = 0) {
  const int fd = memfd_create("vorn-external-memory", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, off_t(bytes)) != 0) {
    close(fd);
    return -1;
  }
  const auto length = ssize_t(words.size() * sizeof(std::uint32_t));
  if (!words.empty() && pwrite(fd, words.data(), std::size_t(length), at) != length) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace vorn::gpu::testing
