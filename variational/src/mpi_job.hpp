#pragma once

#include <stdexcept>

#include "zelt/core/util/error.hpp"
#include "zelt/distributed/communicator.hpp"

namespace zelt::variational {

// Whether this process is one of an MPI job, for an ansatz's calls. After the program finalised
// MPI under a launcher no rank can meet the others: the `zelt` search reports that as its internal
// error, an ansatz as the RuntimeError of the ranks' other failures, with the same message.
inline bool ansatz_in_mpi_job() {
  try {
    return distributed::in_mpi_job();
  } catch (const InternalError& error) {
    throw std::runtime_error(error.what());
  }
}

}  // namespace zelt::variational
