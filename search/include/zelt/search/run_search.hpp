#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/strategy/brask_strategy.hpp"

namespace zelt {

// The outcome of one search.
struct SearchResult {
  double final_energy = 0.0;            // the energy measured last, not the best one seen
  std::uint64_t gate_count = 0;         // operations in the final circuit
  std::uint64_t execution_time_ms = 0;  // the driver loop alone, whole milliseconds, truncated
  bool converged = false;               // target_energy >= final_energy (false for NaN)
  std::string qasm;                     // the final circuit as OpenQASM 3 (no start state)
  BraskGraph final_circuit;
};

// The search behind QuantumBrask.run: the start state is basis state hf_state_idx, or basis
// state 0 with one H per qubit as the start circuit when no index is given; the strategy is a
// NeuralBraskBrain with prune threshold 0.0001. Before anything is allocated, the memory the search
// keeps (the start state and one evaluation state) is checked against what the process may use
// (OutOfMemory). An index at or above 2^num_qubits throws InternalError "Index out of bounds for
// state vector" before anything is printed.
SearchResult run_search(std::uint64_t num_qubits, const PauliSum& hamiltonian,
                        std::uint64_t max_iters, std::optional<std::uint64_t> hf_state_idx,
                        double target_energy);

// The same search with a strategy and start circuit of the caller's: the start state is basis
// state `basis_state` (0 when not given) of start_circuit.num_qubits qubits. The strategy is lent
// for the search; the driver carries out its answers as run_brask_loop documents.
SearchResult run_search(const PauliSum& hamiltonian, BraskStrategy& strategy,
                        BraskGraph start_circuit, std::uint64_t max_iters, double target_energy,
                        std::optional<std::uint64_t> basis_state = std::nullopt);

}  // namespace zelt
