#pragma once

#include <string>

#include "zelt/distributed/communicator.hpp"

// Launchers may bind each rank to a few processors (Open MPI binds every rank to one core when a
// job has at most two), and a search then runs on that many threads however many the node has; or
// bind it to processors outside the mask that the launcher itself was given. zelt says so once,
// with the flags that give each rank its share.
namespace zelt::distributed {

// The warning for rank `rank`, which may run on `own` processors while `node_ranks` ranks share the
// `launcher` processors that the process which started it may use, `outside` of the rank's own
// not among the launcher's; empty when none is outside and `own` is at least the rank's share,
// launcher / node_ranks (rounded down, at least 1). Open MPI binds ranks to the node's cores
// whatever the mask it was started with (`taskset -c 2,3 mpirun -n 2` put the ranks on CPUs 0
// and 1), so a rank outside its launcher's processors runs where the caller did not want it.
std::string confinement_warning(int rank, int own, int launcher, int node_ranks, int outside = 0);

// At the first call in a process: every rank of `comm` finds its confinement, and the lowest rank
// that is confined writes its warning to standard error. Later calls do nothing. A collective call
// at the first time, made by every rank of `comm` at the same point.
void warn_once_if_confined(const Communicator& comm);

}  // namespace zelt::distributed
