#include "zelt/core/circuit/brask_graph.hpp"

#include <utility>

namespace zelt {

void set_rotation_angle(Operation& op, double value) {
  if (!op.gate.is_rotation()) return;
  op.gate.angle = value;
  if (!op.params.empty()) op.params[0] = value;
}

void set_parameter(Operation& op, std::size_t index, double value) {
  if (index == 0 && op.gate.is_rotation()) {
    set_rotation_angle(op, value);
  } else {
    op.params[index] = value;
  }
}

void BraskGraph::add_gate(GateType gate, std::vector<std::uint64_t> qubits) {
  operations.push_back(Operation{gate, std::move(qubits), {}});
}

void BraskGraph::add_gate_with_params(GateType gate, std::vector<std::uint64_t> qubits,
                                      std::vector<double> params) {
  operations.push_back(Operation{gate, std::move(qubits), std::move(params)});
}

}  // namespace zelt
