#include "zelt/distributed/spread_driver.hpp"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "rank_output.hpp"
#include "simulator/search_loop.hpp"

namespace zelt {
namespace distributed {

// The search's state spread over the ranks of the context's distribution: the distributed walk
// applies a circuit (exchanging amplitudes where a gate needs another rank's), the measures sum
// over every rank, rank 0 prints, and every rank takes rank 0's parameters.
class SpreadBackend {
 public:
  static constexpr bool kKeepsPreparedCircuit = false;

  SpreadBackend(SpreadContext& context, const DistributedState& start)
      : context_(context), dist_(context.distribution()), start_(start) {}

  std::uint64_t num_qubits() const { return start_.layout().num_qubits; }

  const DistributedState& apply(const BraskGraph& circuit) {
    DistributedState& copy = context_.working_state(start_.layout());
    clone_and_apply_into(start_, dist_, circuit.operations, copy, context_.gate_kernels());
    return copy;
  }

  double energy(const DistributedState& copy, const PauliSum& hamiltonian) {
    return expectation_value(hamiltonian, copy, dist_, context_.energy_kernels());
  }

  double entropy(const DistributedState& copy) { return distributed::entropy(copy, dist_); }

  void emit(std::string_view text) { print_on_rank_zero(dist_.comm(), text); }

  // Every rank evaluates rank 0's parameters, whatever signs a strategy of its own drew: an
  // evaluation is collective, and blocks of one state under different angles would be no state.
  std::span<const double> agreed(std::span<const double> params, std::vector<double>& scratch) {
    scratch.assign(params.begin(), params.end());
    dist_.comm().broadcast(std::span<double>(scratch), 0);
    return scratch;
  }

  void agree_on_parameters(BraskGraph& circuit) {
    std::vector<double> agreed;
    for (const std::uint64_t j : circuit.operations.angled()) {
      if (circuit.operations[j].params.empty()) continue;
      agreed = circuit.operations[j].params;
      dist_.comm().broadcast(std::span<double>(agreed), 0);
      for (std::size_t p = 0; p < agreed.size(); ++p)
        circuit.operations.set_parameter(j, p, agreed[p]);
    }
  }

 private:
  SpreadContext& context_;
  Distribution& dist_;
  const DistributedState& start_;
};
static_assert(SearchBackend<SpreadBackend>);

// Found by argument-dependent lookup from the optimisation step's energy.
SpreadBackend backend_for(SpreadContext& context, const DistributedState& start) {
  return SpreadBackend(context, start);
}

}  // namespace distributed

template class BasicSnapshotEnergy<distributed::DistributedState, distributed::SpreadContext>;

using distributed::SpreadBackend;

double evaluate_circuit_energy(distributed::SpreadContext& context,
                               const distributed::DistributedState& state,
                               const BraskGraph& circuit, const PauliSum& hamiltonian) {
  SpreadBackend backend(context, state);
  return energy_after(backend, circuit, hamiltonian);
}

std::pair<double, double> evaluate_circuit_telemetry(distributed::SpreadContext& context,
                                                     const distributed::DistributedState& state,
                                                     const BraskGraph& circuit,
                                                     const PauliSum& hamiltonian) {
  SpreadBackend backend(context, state);
  return telemetry_after(backend, circuit, hamiltonian);
}

std::pair<BraskGraph, double> run_brask_loop(distributed::SpreadContext& context,
                                             distributed::DistributedState start,
                                             const PauliSum& hamiltonian, BraskStrategy& strategy,
                                             BraskGraph circuit, std::uint64_t max_iters) {
  const distributed::DistributedState start_state = std::move(start);
  SpreadBackend backend(context, start_state);
  return search_loop(backend, context, start_state, hamiltonian, strategy, std::move(circuit),
                     max_iters);
}

}  // namespace zelt
