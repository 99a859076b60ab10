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

// The angle a rotation applies: its first parameter when it has one, else the gate's angle. 0.0 for
// the kinds that are not rotations.
inline double rotation_angle(const Operation& op) {
  if (!op.gate.is_rotation()) return 0.0;
  return op.params.empty() ? op.gate.angle : op.params[0];
}

// Sets a rotation's angle in both places it is kept, the gate's angle and params[0] when present,
// so that the written circuit is the simulated one. Does nothing for other kinds.
void set_rotation_angle(Operation& op, double value);

// Writes params[index] (which must exist); for a rotation's first parameter the gate's angle
// follows.
void set_parameter(Operation& op, std::size_t index, double value);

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
