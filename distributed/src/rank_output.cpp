/*
 * Carries a print error from rank 0 to all ranks as a broadcast string, which each then throws
 * itself.
 */
#include "rank_output.hpp"

#include <string>

#include "simulator/output.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt::distributed {

void print_on_rank_zero(const Communicator& comm, std::string_view text) {
  std::string failure;  // empty: written
  if (comm.rank() == 0) {
    try {
      print_line(text);
    } catch (const InternalError& error) {
      failure = error.message();
      // Without a substitute text, an error with no message would pass for success.
      if (failure.empty()) failure = "failed printing to stdout";
    }
  }
  comm.broadcast(failure, 0);
  if (!failure.empty()) throw InternalError(failure);
}

}  // namespace zelt::distributed
