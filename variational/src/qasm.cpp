/*
 * Writes an ansatz as OpenQASM 3 text and counts the cx gates that text needs. The ansatz_qasm
 * function checks the angles, sets the start bits with x gates, then hands each string of each
 * gate's generator to append_string_rotation. The count in ansatz_cnot_count mirrors the two cx
 * ladders written there, so the two must change together.
 */
#include "zelt/variational/qasm.hpp"

#include <bit>
#include <vector>

#include "qasm/angle_text.hpp"
#include "zelt/core/util/bits.hpp"

namespace zelt::variational {
namespace {

void append_qubit(std::string& out, std::uint64_t q) {
  out += "q[";
  out += std::to_string(q);
  out += "]";
}

void one_qubit(std::string& out, const char* gate, std::uint64_t q) {
  out += gate;
  out += ' ';
  append_qubit(out, q);
  out += ";\n";
}

void cx(std::string& out, std::uint64_t control, std::uint64_t target) {
  out += "cx ";
  append_qubit(out, control);
  out += ", ";
  append_qubit(out, target);
  out += ";\n";
}

// exp(-i phi P) for string s.
void append_string_rotation(std::string& out, const PauliString& s, double phi) {
  std::vector<std::uint64_t> qubits;
  const std::uint64_t used = s.flip_mask | s.phase_mask;
  for (std::uint64_t q = 0; q < 64; ++q) {
    if (used & bits::bit(q)) qubits.push_back(q);
  }
  // An identity string gives only a global phase, so nothing is written; qubits.back() below also
  // needs a nonempty list.
  if (qubits.empty()) return;
  for (std::uint64_t q : qubits) {
    const bool x = s.flip_mask & bits::bit(q), z = s.phase_mask & bits::bit(q);
    // Turns Y into Z with sdg then h, and X into Z with h alone.
    if (x && z) one_qubit(out, "sdg", q);
    if (x) one_qubit(out, "h", q);
  }
  for (std::size_t k = 0; k + 1 < qubits.size(); ++k) cx(out, qubits[k], qubits[k + 1]);
  out += "rz(";
  // OpenQASM's rz(t) is exp(-i t Z / 2), hence the doubled angle.
  append_angle(out, 2.0 * phi);
  out += ") ";
  append_qubit(out, qubits.back());
  out += ";\n";
  // Undoes the ladder from its far end: with three qubits k runs 1, 0.
  for (std::size_t k = qubits.size() - 1; k-- > 0;) cx(out, qubits[k], qubits[k + 1]);
  for (std::uint64_t q : qubits) {
    const bool x = s.flip_mask & bits::bit(q), z = s.phase_mask & bits::bit(q);
    if (x) one_qubit(out, "h", q);
    if (x && z) one_qubit(out, "s", q);
  }
}

}  // namespace

std::string ansatz_qasm(const Ansatz& ansatz, std::span<const double> theta) {
  ansatz.require_parameters(theta.data(), theta.size());
  std::string out = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[";
  out += std::to_string(ansatz.num_qubits());
  out += "] q;\n";
  for (std::uint64_t q = 0; q < ansatz.num_qubits(); ++q) {
    if ((ansatz.start() >> q) & 1u) one_qubit(out, "x", q);
  }
  for (const AnsatzGate& gate : ansatz.gates()) {
    const double angle = gate.multiplier * theta[gate.parameter];
    for (const WeightedString& s : ansatz.generators()[gate.generator].strings()) {
      append_string_rotation(out, s.string, angle * s.coefficient);
    }
  }
  return out;
}

std::uint64_t ansatz_cnot_count(const Ansatz& ansatz) {
  std::uint64_t count = 0;
  for (const AnsatzGate& gate : ansatz.gates()) {
    for (const WeightedString& s : ansatz.generators()[gate.generator].strings()) {
      const auto weight =
          static_cast<std::uint64_t>(std::popcount(s.string.flip_mask | s.string.phase_mask));
      // Two ladders of weight - 1 gates: a string on four qubits costs 6, and one on a single
      // qubit none.
      if (weight > 1) count += 2 * (weight - 1);
    }
  }
  return count;
}

}  // namespace zelt::variational
