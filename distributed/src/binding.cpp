#include "binding.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "util/write_all.hpp"

namespace zelt::distributed {
namespace {

// Whether the affinity mask of process `pid` (0: this one) could be read into `mask`.
bool mask_of(pid_t pid, cpu_set_t& mask) {
  CPU_ZERO(&mask);
  return sched_getaffinity(pid, sizeof mask, &mask) == 0;
}

// What the process that started this one may run on: the launcher or its daemon (mpirun, Hydra's
// proxy, slurmstepd) binds its children, not itself, so its mask is what the job was given on this
// node, within any cpuset of a container. Where it cannot be read, every online processor.
int launcher_processors(const cpu_set_t* parent) {
  if (parent != nullptr && CPU_COUNT(parent) > 0) return CPU_COUNT(parent);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

std::atomic<bool> g_checked{false};

}  // namespace

std::string confinement_warning(int rank, int own, int launcher, int node_ranks, int outside) {
  const int share = std::max(1, launcher / std::max(1, node_ranks));
  const auto count = [](int n, const char* one, const char* many) {
    return std::to_string(n) + (n == 1 ? one : many);
  };
  if (outside > 0) {
    return "zelt: MPI rank " + std::to_string(rank) + " may run on " +
           count(own, " processor", " processors") + " (" + std::to_string(outside) +
           " outside the " + std::to_string(launcher) +
           " that its launcher may use on this node): Open MPI binds ranks to the node's cores "
           "whatever CPU mask it was started with (taskset, numactl). Launch with `mpirun "
           "--bind-to none` to keep every rank within the launcher's processors.\n";
  }
  if (own >= share) return "";
  return "zelt: MPI rank " + std::to_string(rank) + " may run on " + std::to_string(own) +
         " of the " + std::to_string(launcher) + " processors its launcher has on this node for " +
         count(node_ranks, " rank", " ranks") + " (" + std::to_string(share) +
         " each), so its searches run on " + count(own, " thread", " threads") +
         ". Launch with `mpirun --bind-to none`, or with `mpirun --map-by slot:PE=" +
         std::to_string(share) + "` to bind each rank to " + std::to_string(share) +
         " cores (Open MPI binds every rank to one core when there are at most two); MPICH's "
         "mpiexec binds only when asked (-bind-to).\n";
}

void warn_once_if_confined(const Communicator& comm) {
  if (g_checked.exchange(true)) return;
  MPI_Comm node = MPI_COMM_NULL;
  check_mpi(
      MPI_Comm_split_type(comm.handle(), MPI_COMM_TYPE_SHARED, comm.rank(), MPI_INFO_NULL, &node),
      "MPI_Comm_split_type");
  int node_ranks = 1;
  const int sized = MPI_Comm_size(node, &node_ranks);
  MPI_Comm_free(&node);
  check_mpi(sized, "MPI_Comm_size");
  cpu_set_t mine, parent;
  const int own = mask_of(0, mine) ? std::max(1, CPU_COUNT(&mine)) : 1;
  const bool parent_known = mask_of(getppid(), parent) && CPU_COUNT(&parent) > 0;
  int outside = 0;
  if (parent_known && CPU_COUNT(&mine) > 0) {
    cpu_set_t beyond;
    CPU_XOR(&beyond, &mine, &parent);
    CPU_AND(&beyond, &beyond, &mine);
    outside = CPU_COUNT(&beyond);
  }
  const int launcher = launcher_processors(parent_known ? &parent : nullptr);
  const std::string warning =
      confinement_warning(comm.rank(), own, std::max(own, launcher), node_ranks, outside);
  // The lowest confined rank speaks for all; the others stay quiet.
  std::uint64_t lowest[1] = {warning.empty() ? UINT64_MAX
                                             : static_cast<std::uint64_t>(comm.rank())};
  comm.min_over_ranks(lowest);
  if (lowest[0] == static_cast<std::uint64_t>(comm.rank())) (void)write_all(STDERR_FILENO, warning);
}

}  // namespace zelt::distributed
