#include "zelt/core/simulator/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "zelt/core/util/error.hpp"

namespace zelt {

void print_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw InternalError(std::string("failed printing to stdout: ") + std::strerror(errno));
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace zelt
