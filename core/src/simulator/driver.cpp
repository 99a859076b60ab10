#include "zelt/core/simulator/driver.hpp"

#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "simulator/output.hpp"
#include "util/float_text.hpp"
#include "zelt/core/util/error.hpp"
#if defined(ZELT_WITH_MPI)
#include "distributed/rank_output.hpp"
#endif

namespace zelt {
namespace {

// The circuit applied to a copy of the state in the context's evaluation state; for a basis start,
// to that basis state written there afresh.
const BraskState& apply_circuit(EvaluationContext& context, const BraskState& state,
                                const BraskGraph& circuit) {
  BraskState& copy = context.working_state(state.num_qubits());
  const GateKernels& kernels = context.gate_kernels();
  if (context.basis_start()) {
    copy.set_basis_and_apply(*context.basis_start(), circuit.operations, kernels);
  } else {
    state.clone_and_apply_into(circuit.operations, copy, kernels);
  }
  return copy;
}

// The same for a circuit prepared once (no check and no preparation per gate).
const BraskState& apply_circuit(EvaluationContext& context, const BraskState& state,
                                const PreparedCircuit& circuit) {
  BraskState& copy = context.working_state(state.num_qubits());
  const GateKernels& kernels = context.gate_kernels();
  if (context.basis_start()) {
    copy.set_basis_and_run(*context.basis_start(), circuit, kernels);
  } else {
    state.clone_and_run_into(circuit, copy, kernels);
  }
  return copy;
}

double energy_of(EvaluationContext& context, const BraskState& copy, const PauliSum& hamiltonian) {
  return hamiltonian.expectation_value(copy, context.energy_scratch(), context.energy_kernels());
}

double entropy_of(EvaluationContext&, const BraskState& copy) { return copy.calculate_entropy(); }

void emit(EvaluationContext&, const BraskState&, std::string_view text) { print_line(text); }

// One process needs no agreement on the circuit's parameters.
void agree_on_parameters(EvaluationContext&, const BraskState&, BraskGraph&) {}

#if defined(ZELT_WITH_MPI)
distributed::Distribution& distribution_of(EvaluationContext& context) {
  distributed::Distribution* dist = context.distribution();
  if (dist == nullptr) throw InternalError("a spread state evaluated without a distribution");
  return *dist;
}

const distributed::DistributedState& apply_circuit(EvaluationContext& context,
                                                   const distributed::DistributedState& state,
                                                   const BraskGraph& circuit) {
  distributed::DistributedState& copy = context.working_state(state.layout());
  distributed::clone_and_apply_into(state, distribution_of(context), circuit.operations, copy,
                                    context.gate_kernels());
  return copy;
}

double energy_of(EvaluationContext& context, const distributed::DistributedState& copy,
                 const PauliSum& hamiltonian) {
  return distributed::expectation_value(hamiltonian, copy, distribution_of(context),
                                        context.energy_kernels());
}

double entropy_of(EvaluationContext& context, const distributed::DistributedState& copy) {
  return distributed::entropy(copy, distribution_of(context));
}

void emit(EvaluationContext& context, const distributed::DistributedState&, std::string_view text) {
  distributed::print_on_rank_zero(distribution_of(context).comm(), text);
}

// Every rank evaluates rank 0's parameters, whatever signs a strategy of its own drew: an
// evaluation is collective, and blocks of one state under different angles would be no state.
void agree_on_parameters(EvaluationContext& context, const distributed::DistributedState&,
                         std::span<double> params) {
  distribution_of(context).comm().broadcast(params, 0);
}

void agree_on_parameters(EvaluationContext& context, const distributed::DistributedState& start,
                         BraskGraph& circuit) {
  std::vector<double> agreed;
  for (const std::uint64_t j : circuit.operations.angled()) {
    if (circuit.operations[j].params.empty()) continue;
    agreed = circuit.operations[j].params;
    agree_on_parameters(context, start, std::span<double>(agreed));
    for (std::size_t p = 0; p < agreed.size(); ++p)
      circuit.operations.set_parameter(j, p, agreed[p]);
  }
}
#endif

std::string qubit_list(const std::vector<std::uint64_t>& qubits) {
  std::string text = "[";
  for (std::size_t k = 0; k < qubits.size(); ++k) {
    if (k > 0) text += ", ";
    text += std::to_string(qubits[k]);
  }
  text += "]";
  return text;
}

template <class Start>
double energy_after(EvaluationContext& context, const Start& state, const BraskGraph& circuit,
                    const PauliSum& hamiltonian) {
  return energy_of(context, apply_circuit(context, state, circuit), hamiltonian);
}

template <class Start, class Circuit>
std::pair<double, double> telemetry_after(EvaluationContext& context, const Start& state,
                                          const Circuit& circuit, const PauliSum& hamiltonian) {
  const auto& copy = apply_circuit(context, state, circuit);
  const double energy = energy_of(context, copy, hamiltonian);
  const double entropy = entropy_of(context, copy);
  return {energy, entropy};
}

// The loop's own circuit, as the evaluations between its changes see it. In one process it is kept
// prepared (PreparedCircuit): the loop itself appends and removes gates, and a strategy changes the
// circuit only inside optimize_parameters (evaluate_and_evolve sees it const), so each gate is
// checked and prepared once when it arrives instead of at every evaluation, and a run that keeps
// appending self-inverse pairs costs no state pass for them however long it gets. A spread state
// prepares its circuit per evaluation (the distributed walk has its own preparation).
template <class Start>
class LoopCircuit {
 public:
  LoopCircuit([[maybe_unused]] const Start& start, BraskGraph& circuit) : circuit_(circuit) {
    if constexpr (kPrepared) prepared_.assign(start.num_qubits(), circuit_.operations);
  }

  bool has_parameters() const {
    if constexpr (kPrepared) {
      return prepared_.parameterised() > 0;
    } else {
      for (const Operation& op : circuit_.operations) {
        if (!op.params.empty()) return true;
      }
      return false;
    }
  }

  // After the circuit changed anywhere, and after an operation was appended at its end.
  void changed() {
    if constexpr (kPrepared) prepared_.assign(prepared_.num_qubits(), circuit_.operations);
  }
  void appended() {
    if constexpr (kPrepared) prepared_.append(circuit_.operations.back());
  }

  // What an evaluation applies: the prepared circuit, or the circuit itself.
  const auto& evaluated() const {
    if constexpr (kPrepared) {
      return prepared_;
    } else {
      return circuit_;
    }
  }

 private:
  static constexpr bool kPrepared = std::is_same_v<Start, BraskState>;

  BraskGraph& circuit_;
  PreparedCircuit prepared_;
};

template <class Start>
std::pair<BraskGraph, double> loop(EvaluationContext& context, const Start& start_state,
                                   const PauliSum& hamiltonian, BraskStrategy& strategy,
                                   BraskGraph circuit, std::uint64_t max_iters) {
  LoopCircuit<Start> kept(start_state, circuit);
  const auto measure = [&] {
    return telemetry_after(context, start_state, kept.evaluated(), hamiltonian);
  };
  const auto print = [&](std::string_view text) { emit(context, start_state, text); };
  auto [energy, entropy] = measure();
  print("Starting Brask Loop. Initial Energy: " + format_fixed(energy, 6));

  for (std::uint64_t k = 0; k < max_iters; ++k) {
    if (kept.has_parameters()) {
      BasicSnapshotEnergy<Start> snapshot(context, start_state, circuit, hamiltonian);
      strategy.optimize_parameters(circuit, EnergyCallback(snapshot));
      agree_on_parameters(context, start_state, circuit);
      kept.changed();
      std::tie(energy, entropy) = measure();
    }

    EvolutionAction action = strategy.evaluate_and_evolve(circuit, energy, entropy);
    if (std::holds_alternative<Converged>(action)) {
      print("Strategy: Converged. Halting.");
      return {std::move(circuit), energy};
    }
    if (auto* add = std::get_if<AddGate>(&action)) {
      print("Strategy: Adding " + to_string(add->gate) + " on qubits " + qubit_list(add->qubits));
      std::vector<double> params;
      if (add->gate.has_angle()) params.push_back(add->gate.angle);
      circuit.add_gate_with_params(add->gate, std::move(add->qubits), std::move(params));
      kept.appended();
    } else if (auto* remove = std::get_if<RemoveGate>(&action)) {
      if (remove->index < circuit.operations.size()) {
        print("Strategy: Removing gate at index " + std::to_string(remove->index));
        circuit.operations.erase(circuit.operations.begin() +
                                 static_cast<std::ptrdiff_t>(remove->index));
        kept.changed();
      }
    }

    std::tie(energy, entropy) = measure();
    if (k % 50 == 0) {
      print("Iter " + std::to_string(k) + ": Energy = " + format_fixed(energy, 6) +
            " | Entropy = " + format_fixed(entropy, 4));
    }
  }
  return {std::move(circuit), energy};
}

}  // namespace

double evaluate_circuit_energy(EvaluationContext& context, const BraskState& state,
                               const BraskGraph& circuit, const PauliSum& hamiltonian) {
  return energy_after(context, state, circuit, hamiltonian);
}

double evaluate_circuit_energy(const BraskState& state, const BraskGraph& circuit,
                               const PauliSum& hamiltonian) {
  EvaluationContext context;
  return evaluate_circuit_energy(context, state, circuit, hamiltonian);
}

std::pair<double, double> evaluate_circuit_telemetry(EvaluationContext& context,
                                                     const BraskState& state,
                                                     const BraskGraph& circuit,
                                                     const PauliSum& hamiltonian) {
  return telemetry_after(context, state, circuit, hamiltonian);
}

std::pair<double, double> evaluate_circuit_telemetry(const BraskState& state,
                                                     const BraskGraph& circuit,
                                                     const PauliSum& hamiltonian) {
  EvaluationContext context;
  return evaluate_circuit_telemetry(context, state, circuit, hamiltonian);
}

template <class Start>
BasicSnapshotEnergy<Start>::BasicSnapshotEnergy(EvaluationContext& context, const Start& start,
                                                const BraskGraph& circuit,
                                                const PauliSum& hamiltonian)
    : context_(context),
      start_(start),
      hamiltonian_(hamiltonian),
      snapshot_(circuit),
      working_(circuit) {}

template <class Start>
double BasicSnapshotEnergy<Start>::operator()(std::span<const double> params) {
  if constexpr (!std::is_same_v<Start, BraskState>) {
    agreed_.assign(params.begin(), params.end());
    agree_on_parameters(context_, start_, std::span<double>(agreed_));
    params = agreed_;
  }
  std::size_t cursor = 0;
  for (const std::uint64_t j : working_.operations.angled()) {
    const std::vector<double>& original = snapshot_.operations[j].params;
    for (std::size_t p = 0; p < original.size(); ++p) {
      working_.operations.set_parameter(j, p,
                                        cursor < params.size() ? params[cursor++] : original[p]);
    }
  }
  return energy_after(context_, start_, working_, hamiltonian_);
}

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
  const BraskState start_state = std::move(start);
  return loop(context, start_state, hamiltonian, strategy, std::move(circuit), max_iters);
}

#if defined(ZELT_WITH_MPI)
template class BasicSnapshotEnergy<distributed::DistributedState>;

double evaluate_circuit_energy(EvaluationContext& context,
                               const distributed::DistributedState& state,
                               const BraskGraph& circuit, const PauliSum& hamiltonian) {
  return energy_after(context, state, circuit, hamiltonian);
}

std::pair<double, double> evaluate_circuit_telemetry(EvaluationContext& context,
                                                     const distributed::DistributedState& state,
                                                     const BraskGraph& circuit,
                                                     const PauliSum& hamiltonian) {
  return telemetry_after(context, state, circuit, hamiltonian);
}

std::pair<BraskGraph, double> run_brask_loop(EvaluationContext& context,
                                             distributed::DistributedState start,
                                             const PauliSum& hamiltonian, BraskStrategy& strategy,
                                             BraskGraph circuit, std::uint64_t max_iters) {
  const distributed::DistributedState start_state = std::move(start);
  return loop(context, start_state, hamiltonian, strategy, std::move(circuit), max_iters);
}
#endif

}  // namespace zelt
