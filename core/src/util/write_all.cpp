#include "util/write_all.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zelt {
namespace {

// Blocks until `fd` can take more bytes, or reports something other than writability (an error or
// a hang-up), which the next write then turns into its own errno.
void wait_until_writable(int fd) noexcept {
  pollfd watch{fd, POLLOUT, 0};
  while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int write_all(int fd, std::string_view data) noexcept {
  const char* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_until_writable(fd);
        continue;
      }
      return errno;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace zelt
