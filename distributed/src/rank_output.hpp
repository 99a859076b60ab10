#pragma once

#include <string_view>

#include "zelt/distributed/communicator.hpp"

namespace zelt::distributed {

// Rank 0 writes the line (print_line); then every rank learns whether it could, so that a failed
// write ends every rank with rank 0's InternalError instead of leaving the others waiting for a
// rank that has left. A collective call.
void print_on_rank_zero(const Communicator& comm, std::string_view text);

}  // namespace zelt::distributed
