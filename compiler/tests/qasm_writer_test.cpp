// The one OpenQASM 3 writer of both modules: its two headers, its statements and the start state.

#include "zelt/compiler/qasm/qasm_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zelt {
namespace {

struct HeaderCase {
  QasmHeader header;
  std::uint64_t num_qubits;
  const char* text;
};

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, IsTheDeclarationsAlone) {
  const HeaderCase c = GetParam();
  // No gate is added, so the text is what the constructor wrote.
  EXPECT_EQ(QasmWriter(c.num_qubits, c.header).take(), c.text);
}

// The four cases cover every combination of the two flags, so mixing them up would fail: {true,
// false} ends with the bit line, {false, true} with a blank one.
INSTANTIATE_TEST_SUITE_P(
    Options, Header,
    ::testing::Values(
        // The search circuits' text.
        HeaderCase{{true, true},
                   3,
                   "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[3] q;\nbit[3] c;\n\n"},
        // The ansatz circuits' text.
        HeaderCase{{false, false}, 12, "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[12] q;\n"},
        HeaderCase{
            {true, false}, 0, "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[0] q;\nbit[0] c;\n"},
        HeaderCase{
            {false, true}, 58, "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[58] q;\n\n"}));

// The header with both options off. Its 64 must match the size passed to the writers below.
constexpr const char* kBare = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[64] q;\n";

TEST(QasmWriter, WritesOneLinePerStatementWithItsAngleAndQubits) {
  QasmWriter out(64, QasmHeader{.classical_register = false, .blank_line = false});
  out.gate("h", {0});
  // The higher index comes first to show that qubits keep the caller's order and are not sorted.
  out.gate("cx", {63, 2});
  out.gate("rz", 0.1, {5});
  out.gate("rx", -2.0, {1});
  // Shortest std::to_chars output would be 1e-07 here and 1e+23 on the next line, so both check
  // that exponents become plain zeros.
  out.gate("ry", 1e-7, {2});
  out.gate("rz", 1e23, {3});
  EXPECT_EQ(out.take(), std::string(kBare) +
                            "h q[0];\ncx q[63], q[2];\nrz(0.1) q[5];\nrx(-2) q[1];\n"
                            "ry(0.0000001) q[2];\nrz(100000000000000000000000) q[3];\n");
  // take() leaves the writer empty.
  EXPECT_EQ(out.take(), "");
}

TEST(QasmWriter, PreparesABasisStateWithXLowestQubitFirst) {
  QasmWriter out(64, QasmHeader{.classical_register = false, .blank_line = false});
  out.basis_state(0);
  // The shifted one must be 64 bits wide, since an int cannot be shifted by 63. Bit 63 checks that
  // the scan reaches the last qubit.
  out.basis_state((std::uint64_t{1} << 63) | 0b1010);
  EXPECT_EQ(out.take(), std::string(kBare) + "x q[1];\nx q[3];\nx q[63];\n");
}

}  // namespace
}  // namespace zelt
