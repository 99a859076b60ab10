#pragma once

#include <string_view>

namespace zelt {

// Writes one complete line (text plus "\n") to the standard output file descriptor with
// write_all (partial writes continued, a full non-blocking descriptor waited for). Throws
// InternalError "failed printing to stdout: {error}" when a write fails.
void print_line(std::string_view text);

}  // namespace zelt
