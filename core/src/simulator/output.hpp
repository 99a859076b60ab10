#pragma once

#include <string_view>

namespace zelt {

// Writes one complete line (text plus "\n") to the standard output file descriptor, retrying
// partial writes and interruptions. Throws InternalError "failed printing to stdout: {error}".
void print_line(std::string_view text);

}  // namespace zelt
