/*
 * Runs the search and single circuit evaluations on a state held in this process. The entry points
 * wrap the context and start state in a LocalBackend and pass it to the shared templates of
 * search_loop.hpp, which apply a circuit and then measure the result. All evaluations on one
 * context share its evaluation state and scratch, so a result must be read before the next circuit
 * is applied.
 */
#include "zelt/core/simulator/driver.hpp"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "simulator/output.hpp"
#include "simulator/search_loop.hpp"

namespace zelt {

// The search's state in this process: evaluations copy the start state (or write its basis state
// afresh) into the context's evaluation state and measure it there.
class LocalBackend {
 public:
  static constexpr bool kKeepsPreparedCircuit = true;

  // Both arguments are kept by reference and must outlive the backend.
  LocalBackend(EvaluationContext& context, const BraskState& start)
      : context_(context), start_(start) {}

  std::uint64_t num_qubits() const { return start_.num_qubits(); }

  // The circuit applied to a copy of the state in the context's evaluation state; for a basis
  // start, to that basis state written there afresh.
  const BraskState& apply(const BraskGraph& circuit) {
    // The returned reference points into the context: the next apply overwrites this state, and a
    // request for another qubit count replaces it.
    BraskState& copy = context_.working_state(start_.num_qubits());
    const GateKernels& kernels = context_.gate_kernels();
    // With a basis start, only the qubit count of start_ is used here; its amplitudes are not
    // read.
    if (context_.basis_start()) {
      copy.set_basis_and_apply(*context_.basis_start(), circuit.operations, kernels);
    } else {
      start_.clone_and_apply_into(circuit.operations, copy, kernels);
    }
    return copy;
  }

  // The same for a circuit prepared once (no check and no preparation per gate).
  const BraskState& apply(const PreparedCircuit& circuit) {
    BraskState& copy = context_.working_state(start_.num_qubits());
    const GateKernels& kernels = context_.gate_kernels();
    // Same choice as in the BraskGraph overload, so both forms of a circuit begin from the same
    // state.
    if (context_.basis_start()) {
      copy.set_basis_and_run(*context_.basis_start(), circuit, kernels);
    } else {
      start_.clone_and_run_into(circuit, copy, kernels);
    }
    return copy;
  }

  double energy(const BraskState& copy, const PauliSum& hamiltonian) {
    return hamiltonian.expectation_value(copy, context_.energy_scratch(),
                                         context_.energy_kernels());
  }

  double entropy(const BraskState& copy) { return copy.calculate_entropy(); }

  void emit(std::string_view text) { print_line(text); }

  // One process needs no agreement on the circuit's parameters.
  std::span<const double> agreed(std::span<const double> params, std::vector<double>&) {
    // The values pass through unchanged and the scratch vector stays untouched.
    return params;
  }
  void agree_on_parameters(BraskGraph&) {}

 private:
  EvaluationContext& context_;
  const BraskState& start_;
};
static_assert(SearchBackend<LocalBackend>);

// BasicSnapshotEnergy calls this at every energy evaluation; the backend is just two references,
// so a new one each time costs little.
LocalBackend backend_for(EvaluationContext& context, const BraskState& start) {
  return LocalBackend(context, start);
}

double evaluate_circuit_energy(EvaluationContext& context, const BraskState& state,
                               const BraskGraph& circuit, const PauliSum& hamiltonian) {
  LocalBackend backend(context, state);
  return energy_after(backend, circuit, hamiltonian);
}

// The context lives for this call only, so its evaluation state and scratch are built anew each
// time; repeated evaluations can pass their own context to reuse them.
double evaluate_circuit_energy(const BraskState& state, const BraskGraph& circuit,
                               const PauliSum& hamiltonian) {
  EvaluationContext context;
  return evaluate_circuit_energy(context, state, circuit, hamiltonian);
}

// Returns energy first, entropy second, both measured on the same applied state, so the circuit
// runs once.
std::pair<double, double> evaluate_circuit_telemetry(EvaluationContext& context,
                                                     const BraskState& state,
                                                     const BraskGraph& circuit,
                                                     const PauliSum& hamiltonian) {
  LocalBackend backend(context, state);
  return telemetry_after(backend, circuit, hamiltonian);
}

std::pair<double, double> evaluate_circuit_telemetry(const BraskState& state,
                                                     const BraskGraph& circuit,
                                                     const PauliSum& hamiltonian) {
  EvaluationContext context;
  return evaluate_circuit_telemetry(context, state, circuit, hamiltonian);
}

// The member functions are defined as templates in search_loop.hpp; this instantiates them here
// for the local state.
template class BasicSnapshotEnergy<BraskState>;

std::pair<BraskGraph, double> run_brask_loop(BraskState start, const PauliSum& hamiltonian,
                                             BraskStrategy& strategy, BraskGraph circuit,
                                             std::uint64_t max_iters) {
  EvaluationContext context;
  return run_brask_loop(context, std::move(start), hamiltonian, strategy, std::move(circuit),
                        max_iters);
}

std::pair<BraskGraph, double> run_brask_loop(EvaluationContext& context, BraskState start,
                                             const PauliSum& hamiltonian, BraskStrategy& strategy,
                                             BraskGraph circuit, std::uint64_t max_iters) {
  // The backend and the loop's snapshots hold references to this state, so it needs a name that
  // lives until search_loop returns, and being const it stays the same start for every evaluation.
  const BraskState start_state = std::move(start);
  LocalBackend backend(context, start_state);
  return search_loop(backend, context, start_state, hamiltonian, strategy, std::move(circuit),
                     max_iters);
}

}  // namespace zelt
