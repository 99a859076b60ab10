#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/state/prepared_gate.hpp"

namespace zelt {

// Whether applying `second` right after `first` gives back every amplitude bit for bit: the same
// self-inverse kind (gate_traits: the permutations and sign flips; H is self-inverse only up to
// rounding, so it never pairs) on the same qubits.
bool undoes(const kernels::PreparedGate& first, const kernels::PreparedGate& second);

// A circuit checked against an n-qubit register once and kept as the gates its kernels run, so that
// evaluating it again costs no check and no preparation per gate. Adjacent gates that undo each
// other exactly (X X, CX CX on the same qubits, ...) are dropped as they meet, nested pairs
// included, and gates that change nothing are not kept: the kept gates give the bits of applying
// every operation in order. Whoever changes the circuit keeps this in step: append() after an
// operation was added at the end, assign() after anything else.
class PreparedCircuit {
 public:
  // Checks every operation in circuit order against a register of num_qubits qubits (the first
  // missing qubit entry or qubit outside the register throws InternalError, as applying it would,
  // and leaves this unchanged) and keeps its gates. A register of more than kMaxQubits qubits
  // throws InternalError too.
  void assign(std::uint64_t num_qubits, std::span<const Operation> operations);

  // Checks `op` against the register assign() named and appends its gate; a gate that undoes the
  // last kept gate removes that one instead. Throws (changing nothing) as assign() does.
  void append(const Operation& op);

  std::uint64_t num_qubits() const { return num_qubits_; }
  std::span<const kernels::PreparedGate> gates() const { return gates_; }
  // How many of the operations it was given carry parameters.
  std::size_t parameterised() const { return parameterised_; }

 private:
  static void keep(std::vector<kernels::PreparedGate>& gates, const kernels::PreparedGate& g);

  std::uint64_t num_qubits_ = 0;
  std::vector<kernels::PreparedGate> gates_;
  std::vector<kernels::PreparedGate> spare_;
  std::size_t parameterised_ = 0;
};

}  // namespace zelt
