#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/simulator/evaluation_context.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/strategy/brask_strategy.hpp"

namespace zelt {

// The energy of the circuit applied to a private copy of the state: the context's evaluation
// state, or a fresh one for the overload without a context.
double evaluate_circuit_energy(EvaluationContext& context, const BraskState& state,
                               const BraskGraph& circuit, const PauliSum& hamiltonian);
double evaluate_circuit_energy(const BraskState& state, const BraskGraph& circuit,
                               const PauliSum& hamiltonian);

// The energy and then the entropy of one application of the circuit to a private copy.
std::pair<double, double> evaluate_circuit_telemetry(EvaluationContext& context,
                                                     const BraskState& state,
                                                     const BraskGraph& circuit,
                                                     const PauliSum& hamiltonian);
std::pair<double, double> evaluate_circuit_telemetry(const BraskState& state,
                                                     const BraskGraph& circuit,
                                                     const PauliSum& hamiltonian);

// The energy callback of one optimisation step: a snapshot of the circuit taken when it is made,
// the start state read in place (it is never written) and the Hamiltonian, evaluated in the
// search's context. Every call starts from the snapshot; a short vector leaves the remaining
// parameters, extra values are ignored. Start and Context are BraskState and EvaluationContext,
// or the spread state and its context of the distributed component, where every rank evaluates
// rank 0's vector.
template <class Start, class Context = EvaluationContext>
class BasicSnapshotEnergy {
 public:
  BasicSnapshotEnergy(Context& context, const Start& start, const BraskGraph& circuit,
                      const PauliSum& hamiltonian);

  double operator()(std::span<const double> params);

 private:
  Context& context_;
  const Start& start_;
  const PauliSum& hamiltonian_;
  const BraskGraph snapshot_;
  BraskGraph working_;          // the snapshot with the vector in place; reused across calls
  std::vector<double> agreed_;  // a spread state's vector, rank 0's on every rank
};
using SnapshotEnergy = BasicSnapshotEnergy<BraskState>;

// The search: start evaluation and line, then up to max_iters iterations of optimisation step,
// decision, edit and measurement, with progress every fiftieth iteration. Returns the final circuit
// and energy. Lines go straight to the standard output file descriptor. Every evaluation runs in
// `context`; the overload without one makes its own for the call.
std::pair<BraskGraph, double> run_brask_loop(EvaluationContext& context, BraskState start,
                                             const PauliSum& hamiltonian, BraskStrategy& strategy,
                                             BraskGraph circuit, std::uint64_t max_iters);
std::pair<BraskGraph, double> run_brask_loop(BraskState start, const PauliSum& hamiltonian,
                                             BraskStrategy& strategy, BraskGraph circuit,
                                             std::uint64_t max_iters);

}  // namespace zelt
