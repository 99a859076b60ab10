#pragma once

#include <cstdint>
#include <vector>

#include "zelt/core/circuit/gate_type.hpp"

namespace zelt {

// One gate application. One-qubit kinds act on qubits[0]; two-qubit kinds take qubits[0] first
// (the control of CX) and qubits[1] second. For a rotation, params[0] (when present) is the angle
// the kernels use. Copies are deep.
struct Operation {
  GateType gate;
  std::vector<std::uint64_t> qubits;
  std::vector<double> params;
};

// A circuit: operations in application order, for a register of num_qubits qubits. Nothing here
// validates an operation; malformed ones are found when a state kernel runs them.
struct BraskGraph {
  std::vector<Operation> operations;
  std::uint64_t num_qubits = 0;

  // Appends (gate, qubits, no params).
  void add_gate(GateType gate, std::vector<std::uint64_t> qubits);

  // Appends (gate, qubits, params).
  void add_gate_with_params(GateType gate, std::vector<std::uint64_t> qubits,
                            std::vector<double> params);
};

}  // namespace zelt
