#pragma once

#include <string>

#include "zelt/distributed/communicator.hpp"

// Launchers may bind each rank to a few processors (Open MPI binds every rank to one core when a
// job has at most two), and a search then runs on that many threads however many the node has.
// zelt says so once, with the flags that give each rank its share.
namespace zelt::distributed {

// The warning for rank `rank`, which may run on `own` processors while `node_ranks` ranks share the
// `launcher` processors that the process which started it may use; empty when `own` is at least
// the rank's share, launcher / node_ranks (rounded down, at least 1).
std::string confinement_warning(int rank, int own, int launcher, int node_ranks);

// At the first call in a process: every rank of `comm` finds its confinement, and the lowest rank
// that is confined writes its warning to standard error. Later calls do nothing. A collective call
// at the first time, made by every rank of `comm` at the same point.
void warn_once_if_confined(const Communicator& comm);

}  // namespace zelt::distributed
