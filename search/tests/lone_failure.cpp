// A caller's strategy that fails on rank 1 alone, after the ranks agreed on the search. Rank 0
// goes on into the next measurement and waits there for rank 1, which cannot tell it: rank 1 waits
// for the others to fail too, then ends the job with its message on standard error. CTest passes
// the run on that message; a rank that returns from the search, or a job that hangs, fails it.
#include <mpi.h>

#include <cstdint>
#include <cstdio>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/distributed/communicator.hpp"
#include "zelt/search/run_search.hpp"

namespace {

class GivesUpOnRankOne final : public zelt::BraskStrategy {
 public:
  explicit GivesUpOnRankOne(int rank) : rank_(rank) {}

  void optimize_parameters(zelt::BraskGraph&, const zelt::EnergyCallback&) override {}

  zelt::EvolutionAction evaluate_and_evolve(const zelt::BraskGraph&, double, double) override {
    if (rank_ == 1) throw zelt::InternalError("the strategy of rank 1 gives up");
    return zelt::Keep{};
  }

 private:
  int rank_;
};

}  // namespace

int main() {
  zelt::distributed::ensure_mpi_initialised();
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  constexpr std::uint64_t kQubits = 6;
  zelt::PauliSum hamiltonian;
  hamiltonian.add_term({{0, zelt::Pauli::Z}, {5, zelt::Pauli::Z}}, 1.0);
  hamiltonian.add_term({{1, zelt::Pauli::X}}, 0.5);
  zelt::BraskGraph circuit{{}, kQubits};
  for (std::uint64_t q = 0; q < kQubits; ++q) circuit.add_gate(zelt::GateType::H(), {q});
  GivesUpOnRankOne strategy(rank);
  try {
    zelt::run_search(hamiltonian, strategy, circuit, 5, -100.0);
    std::printf("rank %d returned from the search\n", rank);
  } catch (const std::exception& error) {
    std::printf("rank %d raised: %s\n", rank, error.what());
  }
  return 0;
}
