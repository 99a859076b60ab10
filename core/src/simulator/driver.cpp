#include "zelt/core/simulator/driver.hpp"

#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "zelt/core/simulator/output.hpp"
#include "zelt/core/util/float_text.hpp"

namespace zelt {
namespace {

// The circuit applied to a copy of the state in the context's evaluation state; for a basis start,
// to that basis state written there afresh.
const BraskState& apply_circuit(EvaluationContext& context, const BraskState& state,
                                const BraskGraph& circuit) {
  BraskState& copy = context.working_state(state.num_qubits());
  if (context.basis_start()) {
    copy.set_basis_and_apply(*context.basis_start(), circuit.operations);
  } else {
    state.clone_and_apply_into(circuit.operations, copy);
  }
  return copy;
}

bool has_parameters(const BraskGraph& circuit) {
  for (const Operation& op : circuit.operations) {
    if (!op.params.empty()) return true;
  }
  return false;
}

std::string qubit_list(const std::vector<std::uint64_t>& qubits) {
  std::string text = "[";
  for (std::size_t k = 0; k < qubits.size(); ++k) {
    if (k > 0) text += ", ";
    text += std::to_string(qubits[k]);
  }
  text += "]";
  return text;
}

}  // namespace

double evaluate_circuit_energy(EvaluationContext& context, const BraskState& state,
                               const BraskGraph& circuit, const PauliSum& hamiltonian) {
  const BraskState& copy = apply_circuit(context, state, circuit);
  return hamiltonian.expectation_value(copy, context.energy_scratch());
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
  const BraskState& copy = apply_circuit(context, state, circuit);
  const double energy = hamiltonian.expectation_value(copy, context.energy_scratch());
  const double entropy = copy.calculate_entropy();
  return {energy, entropy};
}

std::pair<double, double> evaluate_circuit_telemetry(const BraskState& state,
                                                     const BraskGraph& circuit,
                                                     const PauliSum& hamiltonian) {
  EvaluationContext context;
  return evaluate_circuit_telemetry(context, state, circuit, hamiltonian);
}

SnapshotEnergy::SnapshotEnergy(EvaluationContext& context, const BraskState& start,
                               const BraskGraph& circuit, const PauliSum& hamiltonian)
    : context_(context),
      start_(start),
      hamiltonian_(hamiltonian),
      snapshot_(circuit),
      working_(circuit) {}

double SnapshotEnergy::operator()(std::span<const double> params) {
  std::size_t cursor = 0;
  for (std::size_t j = 0; j < working_.operations.size(); ++j) {
    Operation& op = working_.operations[j];
    if (op.params.empty()) continue;
    const std::vector<double>& original = snapshot_.operations[j].params;
    for (std::size_t p = 0; p < op.params.size(); ++p) {
      set_parameter(op, p, cursor < params.size() ? params[cursor++] : original[p]);
    }
  }
  return evaluate_circuit_energy(context_, start_, working_, hamiltonian_);
}

std::pair<BraskGraph, double> run_brask_loop(BraskState start, const PauliSum& hamiltonian,
                                             BraskStrategy& strategy, BraskGraph circuit,
                                             std::uint64_t max_iters) {
  EvaluationContext context;
  return run_brask_loop(context, std::move(start), hamiltonian, strategy, std::move(circuit),
                        max_iters);
}

std::pair<BraskGraph, double> run_brask_loop(EvaluationContext& context, BraskState start,
                                             const PauliSum& hamiltonian,
                                             BraskStrategy& strategy, BraskGraph circuit,
                                             std::uint64_t max_iters) {
  const BraskState start_state = std::move(start);
  const auto measure = [&] {
    return evaluate_circuit_telemetry(context, start_state, circuit, hamiltonian);
  };
  auto [energy, entropy] = measure();
  print_line("Starting Brask Loop. Initial Energy: " + format_fixed(energy, 6));

  for (std::uint64_t k = 0; k < max_iters; ++k) {
    if (has_parameters(circuit)) {
      SnapshotEnergy snapshot(context, start_state, circuit, hamiltonian);
      strategy.optimize_parameters(circuit, EnergyCallback(snapshot));
      std::tie(energy, entropy) = measure();
    }

    EvolutionAction action = strategy.evaluate_and_evolve(circuit, energy, entropy);
    if (std::holds_alternative<Converged>(action)) {
      print_line("Strategy: Converged. Halting.");
      return {std::move(circuit), energy};
    }
    if (auto* add = std::get_if<AddGate>(&action)) {
      print_line("Strategy: Adding " + to_string(add->gate) + " on qubits " +
                 qubit_list(add->qubits));
      std::vector<double> params;
      if (add->gate.is_rotation()) params.push_back(add->gate.angle);
      circuit.add_gate_with_params(add->gate, std::move(add->qubits), std::move(params));
    } else if (auto* remove = std::get_if<RemoveGate>(&action)) {
      if (remove->index < circuit.operations.size()) {
        print_line("Strategy: Removing gate at index " + std::to_string(remove->index));
        circuit.operations.erase(circuit.operations.begin() +
                                 static_cast<std::ptrdiff_t>(remove->index));
      }
    }

    std::tie(energy, entropy) = measure();
    if (k % 50 == 0) {
      print_line("Iter " + std::to_string(k) + ": Energy = " + format_fixed(energy, 6) +
                 " | Entropy = " + format_fixed(entropy, 4));
    }
  }
  return {std::move(circuit), energy};
}

}  // namespace zelt
