#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "util/float_text.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/simulator/evaluation_context.hpp"
#include "zelt/core/state/prepared_circuit.hpp"
#include "zelt/core/strategy/brask_strategy.hpp"

namespace zelt {

// The seam between the search and where its state lives. The loop, the evaluations and the
// optimisation step's energy are written once against it; a backend applies a circuit to its
// evaluation copy of the start state, measures that copy, prints a line and makes the parameters
// of a step agree (`agreed` gives the values to evaluate, in `scratch` when they are not the given
// ones; agree_on_parameters writes them into an edited circuit). The local backend is one process's
// state; the spread one, a state over MPI ranks, decides what needs other ranks' amplitudes and
// exchanges them.
//
// A backend also says whether the loop keeps its circuit prepared between changes
// (kKeepsPreparedCircuit; then `apply` takes a PreparedCircuit as well as a BraskGraph).
template <class B>
concept SearchBackend = requires(B& backend, const BraskGraph& circuit, BraskGraph& edited,
                                 std::span<const double> params, std::vector<double>& scratch,
                                 const PauliSum& hamiltonian, std::string_view text) {
  { B::kKeepsPreparedCircuit } -> std::convertible_to<bool>;
  { backend.num_qubits() } -> std::same_as<std::uint64_t>;
  { backend.energy(backend.apply(circuit), hamiltonian) } -> std::same_as<double>;
  { backend.entropy(backend.apply(circuit)) } -> std::same_as<double>;
  backend.emit(text);
  { backend.agreed(params, scratch) } -> std::same_as<std::span<const double>>;
  backend.agree_on_parameters(edited);
};

template <SearchBackend Backend, class Circuit>
double energy_after(Backend& backend, const Circuit& circuit, const PauliSum& hamiltonian) {
  return backend.energy(backend.apply(circuit), hamiltonian);
}

template <SearchBackend Backend, class Circuit>
std::pair<double, double> telemetry_after(Backend& backend, const Circuit& circuit,
                                          const PauliSum& hamiltonian) {
  const auto& copy = backend.apply(circuit);
  const double energy = backend.energy(copy, hamiltonian);
  const double entropy = backend.entropy(copy);
  return {energy, entropy};
}

// The loop's own circuit, as the evaluations between its changes see it. A backend that keeps it
// prepared (PreparedCircuit) checks and prepares each gate once when it arrives instead of at every
// evaluation: the loop itself appends and removes gates, and a strategy changes the circuit only
// inside optimize_parameters (evaluate_and_evolve sees it const), so a run that keeps appending
// self-inverse pairs costs no state pass for them however long it gets. A spread state prepares its
// circuit per evaluation (the distributed walk has its own preparation).
template <bool kPrepared>
class LoopCircuit {
 public:
  LoopCircuit([[maybe_unused]] std::uint64_t num_qubits, BraskGraph& circuit) : circuit_(circuit) {
    if constexpr (kPrepared) prepared_.assign(num_qubits, circuit_.operations);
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
  BraskGraph& circuit_;
  PreparedCircuit prepared_;
};

inline std::string qubit_list(const std::vector<std::uint64_t>& qubits) {
  std::string text = "[";
  for (std::size_t k = 0; k < qubits.size(); ++k) {
    if (k > 0) text += ", ";
    text += std::to_string(qubits[k]);
  }
  text += "]";
  return text;
}

// The search of run_brask_loop on a backend whose start state is `start`, evaluated in `context`.
template <SearchBackend Backend, class Context, class Start>
std::pair<BraskGraph, double> search_loop(Backend& backend, Context& context, const Start& start,
                                          const PauliSum& hamiltonian, BraskStrategy& strategy,
                                          BraskGraph circuit, std::uint64_t max_iters) {
  LoopCircuit<Backend::kKeepsPreparedCircuit> kept(backend.num_qubits(), circuit);
  const auto measure = [&] { return telemetry_after(backend, kept.evaluated(), hamiltonian); };
  const auto print = [&](std::string_view text) { backend.emit(text); };
  auto [energy, entropy] = measure();
  print("Starting Brask Loop. Initial Energy: " + format_fixed(energy, 6));

  for (std::uint64_t k = 0; k < max_iters; ++k) {
    if (kept.has_parameters()) {
      BasicSnapshotEnergy<Start, Context> snapshot(context, start, circuit, hamiltonian);
      strategy.optimize_parameters(circuit, EnergyCallback(snapshot));
      backend.agree_on_parameters(circuit);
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

// The optimisation step's energy on the backend of its start state (backend_for, found by
// argument-dependent lookup where this is instantiated).
template <class Start, class Context>
BasicSnapshotEnergy<Start, Context>::BasicSnapshotEnergy(Context& context, const Start& start,
                                                         const BraskGraph& circuit,
                                                         const PauliSum& hamiltonian)
    : context_(context),
      start_(start),
      hamiltonian_(hamiltonian),
      snapshot_(circuit),
      working_(circuit) {}

template <class Start, class Context>
double BasicSnapshotEnergy<Start, Context>::operator()(std::span<const double> params) {
  auto backend = backend_for(context_, start_);
  params = backend.agreed(params, agreed_);
  std::size_t cursor = 0;
  for (const std::uint64_t j : working_.operations.angled()) {
    const std::vector<double>& original = snapshot_.operations[j].params;
    for (std::size_t p = 0; p < original.size(); ++p) {
      working_.operations.set_parameter(j, p,
                                        cursor < params.size() ? params[cursor++] : original[p]);
    }
  }
  return energy_after(backend, working_, hamiltonian_);
}

}  // namespace zelt
