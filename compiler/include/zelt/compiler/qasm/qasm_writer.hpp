#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zelt {

// The declarations of a program beside "OPENQASM 3.0;", the include of "stdgates.inc" and the
// quantum register qubit[n] q.
struct QasmHeader {
  // A classical register bit[n] c of the quantum register's size.
  bool classical_register = true;
  // A blank line between the declarations and the first statement.
  bool blank_line = true;
};

// The one writer of OpenQASM 3 text: the header, then one gate statement per call, each on a line
// of its own ("name(angle) q[a], q[b];"). Angles are written in their shortest round-trip digits,
// never with an exponent ("0.0000001", "2", "-0", "NaN", "inf").
class QasmWriter {
 public:
  QasmWriter(std::uint64_t num_qubits, QasmHeader header);

  // A gate statement on these qubits (a control before its target), without an angle or with one.
  void gate(std::string_view name, std::initializer_list<std::uint64_t> qubits);
  void gate(std::string_view name, double angle, std::initializer_list<std::uint64_t> qubits);
  // An x on every qubit set in `index`, lowest first: the program then starts from that basis
  // state rather than from |0...0>.
  void basis_state(std::uint64_t index);

  // The program so far; the writer is left empty.
  std::string take();

 private:
  void statement(std::string_view name, const double* angle,
                 std::initializer_list<std::uint64_t> qubits);

  std::string out_;
};

}  // namespace zelt
