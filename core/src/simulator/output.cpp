/*
 * Prints a line to standard output through the raw descriptor, bypassing stdio buffering.
 */
#include "simulator/output.hpp"

#include <unistd.h>

#include <cstring>
#include <string>

#include "util/write_all.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {

void print_line(std::string_view text) {
  // Joining text and newline first lets one write_all call carry both.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  if (const int error = write_all(STDOUT_FILENO, line); error != 0) {
    throw InternalError(std::string("failed printing to stdout: ") + std::strerror(error));
  }
}

}  // namespace zelt
