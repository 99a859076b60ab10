/*
 * Runs an ansatz's evaluations on this process's own states, by passing each Backend call to a
 * single evaluator held for the backend's lifetime. The MPI build's make_backend also comes here
 * when the process is not part of a job. Results go into spans the caller has allocated.
 */
#include <algorithm>

#include "backend.hpp"
#include "zelt/variational/evaluator.hpp"

namespace zelt::vqe {
namespace {

class LocalBackend final : public Backend {
 public:
  explicit LocalBackend(std::optional<Isa> isa) : evaluator_(isa) {}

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
    const BraskState& s = evaluator_.state(ansatz, theta);
    // The copy leaves the caller with amplitudes independent of the evaluator. std::copy checks no
    // bounds, so out must already have room for all 2^n of them, for example 8 for 3 qubits.
    std::copy(s.amplitudes().begin(), s.amplitudes().end(), out.begin());
  }

 private:
  variational::Evaluator evaluator_;
};

}  // namespace

std::unique_ptr<Backend> make_local_backend(std::optional<Isa> isa) {
  return std::make_unique<LocalBackend>(isa);
}

}  // namespace zelt::vqe
