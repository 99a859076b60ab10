/*
 * Grows one string from declarations to finished program: the constructor writes the header, both
 * gate overloads and basis_state append through statement, and take hands the text over. Names and
 * qubit indices go in as given, with no comparison against the register size.
 */
#include "zelt/compiler/qasm/qasm_writer.hpp"

#include <charconv>
#include <utility>

#include "qasm/angle_text.hpp"

namespace zelt {
namespace {

void append_unsigned(std::string& out, std::uint64_t value) {
  // A 64-bit value has at most 20 decimal digits, so the conversion always fits and its error code
  // needs no check.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

QasmWriter::QasmWriter(std::uint64_t num_qubits, QasmHeader header)
    : out_("OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[") {
  append_unsigned(out_, num_qubits);
  out_ += "] q;\n";
  if (header.classical_register) {
    out_ += "bit[";
    append_unsigned(out_, num_qubits);
    out_ += "] c;\n";
  }
  if (header.blank_line) out_ += '\n';
}

void QasmWriter::statement(std::string_view name, const double* angle,
                           std::initializer_list<std::uint64_t> qubits) {
  out_ += name;
  if (angle != nullptr) {
    out_ += '(';
    append_angle(out_, *angle);
    out_ += ')';
  }
  const char* separator = " ";
  for (std::uint64_t q : qubits) {
    out_ += separator;
    out_ += "q[";
    append_unsigned(out_, q);
    out_ += ']';
    separator = ", ";
  }
  out_ += ";\n";
}

void QasmWriter::gate(std::string_view name, std::initializer_list<std::uint64_t> qubits) {
  statement(name, nullptr, qubits);
}

void QasmWriter::gate(std::string_view name, double angle,
                      std::initializer_list<std::uint64_t> qubits) {
  statement(name, &angle, qubits);
}

void QasmWriter::basis_state(std::uint64_t index) {
  // Index 10, binary 1010, gives x on q[1] and then q[3]; zero adds no line.
  for (std::uint64_t q = 0; q < 64; ++q) {
    if ((index >> q) & 1u) gate("x", {q});
  }
}

// A plain move would leave out_ unspecified; the exchange guarantees it empty. The header is not
// written again.
std::string QasmWriter::take() { return std::exchange(out_, std::string()); }

}  // namespace zelt
