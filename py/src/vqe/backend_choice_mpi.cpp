#include <stdexcept>
#include <string>

#include "backend.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/variational/spread_evaluator.hpp"

// The MPI build: in an MPI job an ansatz's states are spread over the job's ranks, on a
// communicator of the ansatz's own; a process that is not one of a job evaluates alone.
namespace zelt::vqe {
namespace {

class SpreadBackend final : public Backend {
 public:
  SpreadBackend(distributed::Communicator comm, std::optional<Isa> isa)
      : evaluator_(std::move(comm), isa) {}

  Isa isa() const override { return evaluator_.isa(); }
  double energy(const variational::Ansatz& ansatz, const variational::Hamiltonian& h,
                std::span<const double> theta) override {
    return evaluator_.energy(ansatz, h, theta);
  }
  double energy_and_gradient(const variational::Ansatz& ansatz, const variational::Hamiltonian& h,
                             std::span<const double> theta, std::span<double> gradient) override {
    return evaluator_.energy_and_gradient(ansatz, h, theta, gradient);
  }
  void pool_gradients(const variational::Ansatz& ansatz, const variational::Hamiltonian& h,
                      std::span<const double> theta,
                      std::span<const variational::Generator* const> pool,
                      std::span<double> out) override {
    evaluator_.pool_gradients(ansatz, h, theta, pool, out);
  }
  void state(const variational::Ansatz& ansatz, std::span<const double> theta,
             std::span<Complex> out) override {
    evaluator_.state(ansatz, theta, out);
  }

 private:
  variational::SpreadEvaluator evaluator_;
};

}  // namespace

std::unique_ptr<Backend> make_backend(std::optional<Isa> isa) {
  if (!distributed::in_mpi_job()) return make_local_backend(isa);
  distributed::ensure_mpi_initialised();
  const std::string problem = distributed::thread_support_problem();
  if (!problem.empty()) throw std::runtime_error(problem);
  return std::make_unique<SpreadBackend>(distributed::Communicator::duplicate_world(), isa);
}

}  // namespace zelt::vqe
