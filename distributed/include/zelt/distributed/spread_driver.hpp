#pragma once

#include <cstdint>
#include <utility>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/strategy/brask_strategy.hpp"
#include "zelt/distributed/distributed_state.hpp"
#include "zelt/distributed/spread_context.hpp"

namespace zelt {

// The evaluations and the search of driver.hpp with the state spread over the ranks of the
// context's distribution. Every rank runs the same search and returns the same circuit and energy;
// only rank 0 prints, and a failed print on rank 0 ends the search on every rank with its error.
// After each optimisation step every rank takes rank 0's parameters, so a strategy that draws its
// own signs on each rank still evaluates one state.
double evaluate_circuit_energy(distributed::SpreadContext& context,
                               const distributed::DistributedState& state,
                               const BraskGraph& circuit, const PauliSum& hamiltonian);
std::pair<double, double> evaluate_circuit_telemetry(distributed::SpreadContext& context,
                                                     const distributed::DistributedState& state,
                                                     const BraskGraph& circuit,
                                                     const PauliSum& hamiltonian);
std::pair<BraskGraph, double> run_brask_loop(distributed::SpreadContext& context,
                                             distributed::DistributedState start,
                                             const PauliSum& hamiltonian, BraskStrategy& strategy,
                                             BraskGraph circuit, std::uint64_t max_iters);

}  // namespace zelt
