#include <stdexcept>
#include <string>

#include "mpi_job.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/variational/backend.hpp"
#include "zelt/variational/spread_evaluator.hpp"

// The MPI build: in an MPI job an ansatz's states are spread over the job's ranks, on a
// communicator of the ansatz's own; a process that is not one of a job evaluates alone.
namespace zelt::variational {
std::unique_ptr<Backend> make_backend(std::optional<Isa> isa, variational::LayoutChoice layout) {
  if (!ansatz_in_mpi_job()) return make_local_backend(isa, layout);
  // The same refusal on every rank: the arguments are the same.
  if (layout == variational::LayoutChoice::PackedSector) {
    throw variational::InvalidArgument(
        "the packed-sector layout is not available for states spread over MPI ranks; ask for "
        "the whole layout or the automatic choice");
  }
  distributed::ensure_mpi_initialised();
  const std::string problem = distributed::thread_support_problem();
  if (!problem.empty()) throw std::runtime_error(problem);
  return std::make_unique<EngineBackend<variational::SpreadEvaluator>>(
      distributed::Communicator::duplicate_world(), isa);
}

}  // namespace zelt::variational
