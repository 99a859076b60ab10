/*
 * Writes a circuit as OpenQASM 3 text in one pass: a header sized by the qubit count, then a
 * statement for each operation in stored order. The text grows in a single string that the helpers
 * append to, so a failing operation throws out of the whole call and the caller gets no partial
 * program.
 */
#include "zelt/compiler/qasm/to_open_qasm.hpp"

#include <charconv>
#include <cstdint>

#include "qasm/angle_text.hpp"
#include "zelt/core/circuit/gate_traits.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

void append_unsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 decimal digits, so the conversion cannot run out of room and
  // its error code needs no check.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_qubit(std::string& out, std::uint64_t q) {
  out += "q[";
  append_unsigned(out, q);
  out += "]";
}

// Reads qubits[k], failing as an index out of range when the list is too short.
std::uint64_t qubit_at(const Operation& op, std::size_t k) {
  if (k >= op.qubits.size()) throw_index_out_of_bounds(op.qubits.size(), k);
  return op.qubits[k];
}

}  // namespace

std::string to_open_qasm(const BraskGraph& circuit) {
  std::string out = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[";
  append_unsigned(out, circuit.num_qubits);
  out += "] q;\nbit[";
  append_unsigned(out, circuit.num_qubits);
  out += "] c;\n\n";

  for (const Operation& op : circuit.operations) {
    const GateKind kind = op.gate.kind;
    // Both qubits are read before anything of the line is appended.
    const std::uint64_t q0 = qubit_at(op, 0);
    const bool two_qubits = qubit_count(kind) == 2;
    // The 0 for a one-qubit kind is a filler that is never written.
    const std::uint64_t q1 = two_qubits ? qubit_at(op, 1) : 0;
    out += qasm_name(kind);
    if (op.gate.has_angle()) {
      out.push_back('(');
      append_angle(out, op.gate.angle);
      out.push_back(')');
    }
    out.push_back(' ');
    append_qubit(out, q0);
    if (two_qubits) {
      out += ", ";
      append_qubit(out, q1);
    }
    out += ";\n";
  }
  return out;
}

}  // namespace zelt
