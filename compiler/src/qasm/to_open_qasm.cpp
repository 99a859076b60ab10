#include "zelt/compiler/qasm/to_open_qasm.hpp"

#include <cstdint>
#include <initializer_list>

#include "zelt/compiler/qasm/qasm_writer.hpp"
#include "zelt/core/circuit/gate_traits.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

// Reads qubits[k], failing as an index out of range when the list is too short.
std::uint64_t qubit_at(const Operation& op, std::size_t k) {
  if (k >= op.qubits.size()) throw_index_out_of_bounds(op.qubits.size(), k);
  return op.qubits[k];
}

}  // namespace

std::string to_open_qasm(const BraskGraph& circuit) {
  QasmWriter out(circuit.num_qubits, QasmHeader{.classical_register = true, .blank_line = true});
  for (const Operation& op : circuit.operations) {
    const GateKind kind = op.gate.kind;
    // Both qubits are read before anything of the line is written.
    const std::uint64_t q0 = qubit_at(op, 0);
    const bool two_qubits = qubit_count(kind) == 2;
    const std::uint64_t q1 = two_qubits ? qubit_at(op, 1) : 0;
    const std::initializer_list<std::uint64_t> one = {q0}, two = {q0, q1};
    if (op.gate.has_angle()) {
      out.gate(qasm_name(kind), op.gate.angle, two_qubits ? two : one);
    } else {
      out.gate(qasm_name(kind), two_qubits ? two : one);
    }
  }
  return out.take();
}

}  // namespace zelt
