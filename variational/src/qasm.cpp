/*
 * Writes an ansatz as OpenQASM gates and counts the CNOTs that takes. Each generator string of
 * each gate, in order, becomes one rotation: a basis change, a CNOT ladder, an rz and the mirror
 * image. The count walks the same strings without writing text, so it must change whenever the
 * ladder does.
 */
#include "zelt/variational/qasm.hpp"

#include <bit>
#include <vector>

#include "zelt/compiler/qasm/qasm_writer.hpp"
#include "zelt/core/util/bits.hpp"

namespace zelt::variational {
namespace {

// exp(-i phi P) for string s.
void append_string_rotation(QasmWriter& out, const PauliString& s, double phi) {
  std::vector<std::uint64_t> qubits;
  const std::uint64_t used = s.flip_mask | s.phase_mask;
  for (std::uint64_t q = 0; q < 64; ++q) {
    if (used & bits::bit(q)) qubits.push_back(q);
  }
  // An identity string only adds a global phase; the code below needs at least one qubit.
  if (qubits.empty()) return;
  for (std::uint64_t q : qubits) {
    const bool x = s.flip_mask & bits::bit(q), z = s.phase_mask & bits::bit(q);
    // Both bits set means Y, which sdg and then h turn into Z; X needs h alone.
    if (x && z) out.gate("sdg", {q});
    if (x) out.gate("h", {q});
  }
  for (std::size_t k = 0; k + 1 < qubits.size(); ++k) out.gate("cx", {qubits[k], qubits[k + 1]});
  // The last qubit now holds the parity; rz(t) is exp(-i t Z / 2), hence the doubled angle.
  out.gate("rz", 2.0 * phi, {qubits.back()});
  // Uncomputes the parity in reverse: k runs 1, 0 for three qubits, and not at all for one.
  for (std::size_t k = qubits.size() - 1; k-- > 0;) out.gate("cx", {qubits[k], qubits[k + 1]});
  for (std::uint64_t q : qubits) {
    const bool x = s.flip_mask & bits::bit(q), z = s.phase_mask & bits::bit(q);
    if (x) out.gate("h", {q});
    if (x && z) out.gate("s", {q});
  }
}

}  // namespace

std::string ansatz_qasm(const Ansatz& ansatz, std::span<const double> theta) {
  ansatz.require_parameters(theta.data(), theta.size());
  // The declarations without a classical register or a blank line, then the start state.
  QasmWriter out(ansatz.num_qubits(), QasmHeader{.classical_register = false, .blank_line = false});
  out.basis_state(ansatz.start());
  for (const AnsatzGate& gate : ansatz.gates()) {
    const double angle = gate.multiplier * theta[gate.parameter];
    for (const WeightedString& s : ansatz.generators()[gate.generator].strings()) {
      append_string_rotation(out, s.string, angle * s.coefficient);
    }
  }
  return out.take();
}

std::uint64_t ansatz_cnot_count(const Ansatz& ansatz) {
  std::uint64_t count = 0;
  for (const AnsatzGate& gate : ansatz.gates()) {
    for (const WeightedString& s : ansatz.generators()[gate.generator].strings()) {
      const auto weight =
          static_cast<std::uint64_t>(std::popcount(s.string.flip_mask | s.string.phase_mask));
      // Weight 4 costs 6; the guard keeps weight 0 from wrapping around.
      if (weight > 1) count += 2 * (weight - 1);
    }
  }
  return count;
}

}  // namespace zelt::variational
