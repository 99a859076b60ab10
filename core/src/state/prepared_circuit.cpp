#include "zelt/core/state/prepared_circuit.hpp"

#include <string>

#include "state/kernels.hpp"
#include "zelt/core/circuit/gate_traits.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {

bool undoes(const kernels::PreparedGate& first, const kernels::PreparedGate& second) {
  if (first.kind != second.kind || first.a != second.a) return false;
  const GateTraits row = gate_traits(first.kind);
  return row.self_inverse && (row.arity == 1 || first.b == second.b);
}

void PreparedCircuit::keep(std::vector<kernels::PreparedGate>& gates,
                           const kernels::PreparedGate& g) {
  if (g.changes_nothing) return;
  if (!gates.empty() && undoes(gates.back(), g)) {
    gates.pop_back();
    return;
  }
  gates.push_back(g);
}

void PreparedCircuit::assign(std::uint64_t num_qubits, std::span<const Operation> operations) {
  // Built in the spare vector and swapped in once every operation passed, so that an error leaves
  // the kept gates as they were; the two vectors keep their capacity from one call to the next.
  if (num_qubits > kMaxQubits) {
    throw InternalError("circuit prepared for " + std::to_string(num_qubits) +
                        " qubits: a register holds at most " + std::to_string(kMaxQubits));
  }
  spare_.clear();
  std::size_t parameterised = 0;
  for (const Operation& op : operations) {
    keep(spare_, kernels::prepare_gate(num_qubits, op.gate, op.qubits, op.params));
    if (!op.params.empty()) ++parameterised;
  }
  gates_.swap(spare_);
  num_qubits_ = num_qubits;
  parameterised_ = parameterised;
}

void PreparedCircuit::append(const Operation& op) {
  const kernels::PreparedGate g = kernels::prepare_gate(num_qubits_, op.gate, op.qubits, op.params);
  keep(gates_, g);
  if (!op.params.empty()) ++parameterised_;
}

}  // namespace zelt
