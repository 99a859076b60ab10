// The OpenQASM 3 writer: the header, one statement per operation, the angle's text, and the
// qubit-count check that comes before any text.

#include "zelt/compiler/qasm/to_open_qasm.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "support/values.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

using testing::kInf;

// Expected header for n qubits. The quantum and the classical register have the same size, and the
// blank line at the end is part of the header, so a statement can be appended directly.
std::string header(std::uint64_t n) {
  const std::string w = std::to_string(n);
  return "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[" + w + "] q;\nbit[" + w + "] c;\n\n";
}

// A circuit on n qubits holding a single operation. Params are passed separately from the gate, so
// a test can make them disagree with the gate's own angle.
BraskGraph one_op(std::uint64_t n, GateType gate, std::vector<std::uint64_t> qubits,
                  std::vector<double> params = {}) {
  BraskGraph g{{}, n};
  g.add_gate_with_params(gate, std::move(qubits), std::move(params));
  return g;
}

// The first two expectations spell the header out instead of calling header(), so a mistake shared
// by the helper and the writer would still show. Zero qubits still declare both registers, and 100
// covers a size of several digits.
TEST(ToOpenQasm, EmptyCircuitIsTheHeaderAlone) {
  EXPECT_EQ(to_open_qasm(BraskGraph{{}, 2}),
            "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[2] q;\nbit[2] c;\n\n");
  EXPECT_EQ(to_open_qasm(BraskGraph{{}, 0}),
            "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[0] q;\nbit[0] c;\n\n");
  EXPECT_EQ(to_open_qasm(BraskGraph{{}, 100}), header(100));
}

TEST(ToOpenQasm, StatementsFollowInCircuitOrder) {
  BraskGraph g{{}, 2};
  g.add_gate(GateType::H(), {0});
  g.add_gate(GateType::H(), {1});
  g.add_gate(GateType::CX(), {0, 1});
  EXPECT_EQ(to_open_qasm(g), header(2) + "h q[0];\nh q[1];\ncx q[0], q[1];\n");

  // The same kinds of gate in another order, with the CX qubits swapped, so a writer that sorted
  // operations or qubits, or merged repeats, would fail here.
  BraskGraph reordered{{}, 2};
  reordered.add_gate(GateType::CX(), {1, 0});  // the list order decides control and target
  reordered.add_gate(GateType::H(), {1});
  reordered.add_gate(GateType::H(), {1});  // repeats are written as stored
  EXPECT_EQ(to_open_qasm(reordered), header(2) + "cx q[1], q[0];\nh q[1];\nh q[1];\n");
}

// One operation and the exact statement expected for it, including the semicolon and newline. The
// name becomes part of the test's name, so it must be unique within the suite and use only letters
// and digits.
struct LineCase {
  const char* name;
  GateType gate;
  std::vector<std::uint64_t> qubits;
  std::string line;
};

class GateLine : public ::testing::TestWithParam<LineCase> {};

// Every case runs on a register of 4 qubits. Comparing the whole output, not searching for the
// line, also proves that nothing is written before or after the statement.
TEST_P(GateLine, WritesOneStatement) {
  const LineCase& c = GetParam();
  EXPECT_EQ(to_open_qasm(one_op(4, c.gate, c.qubits)), header(4) + c.line);
}

// The largest index takes 20 digits, the longest number the writer can be asked to print.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Qasm, GateLine,
    ::testing::Values(
        // one per kind
        LineCase{"I", GateType::I(), {1}, "id q[1];\n"},
        LineCase{"X", GateType::X(), {3}, "x q[3];\n"},
        LineCase{"Y", GateType::Y(), {2}, "y q[2];\n"},
        LineCase{"Z", GateType::Z(), {0}, "z q[0];\n"},
        LineCase{"H", GateType::H(), {3}, "h q[3];\n"},
        LineCase{"S", GateType::S(), {1}, "s q[1];\n"},
        LineCase{"SX", GateType::SX(), {2}, "sx q[2];\n"},
        LineCase{"T", GateType::T(), {0}, "t q[0];\n"},
        LineCase{"RX", GateType::RX(0.5), {1}, "rx(0.5) q[1];\n"},
        LineCase{"RY", GateType::RY(2.0), {3}, "ry(2) q[3];\n"},
        LineCase{"RZ", GateType::RZ(-0.25), {0}, "rz(-0.25) q[0];\n"},
        LineCase{"CX", GateType::CX(), {0, 1}, "cx q[0], q[1];\n"},
        LineCase{"CZ", GateType::CZ(), {2, 3}, "cz q[2], q[3];\n"},
        LineCase{"SWAP", GateType::SWAP(), {3, 1}, "swap q[3], q[1];\n"},
        // extra qubit entries are ignored; indices are not compared with the register
        LineCase{"ExtraQubitsOneQubitKind", GateType::H(), {2, 5, 9}, "h q[2];\n"},
        LineCase{"ExtraQubitsTwoQubitKind", GateType::CZ(), {1, 0, 2}, "cz q[1], q[0];\n"},
        LineCase{"IndexBeyondRegister", GateType::X(), {12}, "x q[12];\n"},
        LineCase{"LargestIndex",
                 GateType::SWAP(),
                 {kMaxU64, 0},
                 "swap q[18446744073709551615], q[0];\n"},
        // the angle: shortest round-trip digits, positional, no exponent
        LineCase{"AngleZero", GateType::RX(0.0), {0}, "rx(0) q[0];\n"},
        LineCase{"AngleNegativeZero", GateType::RX(-0.0), {0}, "rx(-0) q[0];\n"},
        LineCase{"AngleTenMillionth", GateType::RY(1e-7), {0}, "ry(0.0000001) q[0];\n"},
        LineCase{"AngleLarge", GateType::RZ(1e22), {0}, "rz(10000000000000000000000) q[0];\n"},
        LineCase{"AngleHalfPi",
                 GateType::RY(std::numbers::pi / 2),
                 {0},
                 "ry(1.5707963267948966) q[0];\n"},
        LineCase{"AngleNaN",
                 GateType::RX(std::numeric_limits<double>::quiet_NaN()),
                 {0},
                 "rx(NaN) q[0];\n"},
        LineCase{"AngleInf", GateType::RZ(kInf), {0}, "rz(inf) q[0];\n"},
        LineCase{"AngleNegativeInf", GateType::RZ(-kInf), {0}, "rz(-inf) q[0];\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The angle and the params differ on purpose: with 0.3 in the gate and 0.7 in params, a writer
// that read params would print rx(0.7). The empty list in the second case shows that params are
// not needed for an angle to be written.
TEST(ToOpenQasm, AngleComesFromTheGateNeverFromParams) {
  EXPECT_EQ(to_open_qasm(one_op(1, GateType::RX(0.3), {0}, {0.7})), header(1) + "rx(0.3) q[0];\n");
  EXPECT_EQ(to_open_qasm(one_op(1, GateType::RZ(-1.5), {0}, {})), header(1) + "rz(-1.5) q[0];\n");
  // Params on a kind without an angle change nothing either.
  EXPECT_EQ(to_open_qasm(one_op(2, GateType::CX(), {0, 1}, {1.0, 2.0})),
            header(2) + "cx q[0], q[1];\n");
}

// An operation whose qubit list is shorter than its kind needs: none for a one-qubit kind, none or
// one for a two-qubit kind.
struct ShortCase {
  const char* name;
  GateType gate;
  std::vector<std::uint64_t> qubits;
};

class TooFewQubits : public ::testing::TestWithParam<ShortCase> {};

// The short operation sits between two valid ones, so the error has to surface after a statement
// has already been written. Building this circuit happens outside the throw check, so adding the
// short operation must itself succeed; the error belongs to the writing.
TEST_P(TooFewQubits, ThrowsInternalErrorEvenAfterGoodOperations) {
  const ShortCase& c = GetParam();
  BraskGraph g{{}, 2};
  g.add_gate(GateType::H(), {0});
  g.add_gate(c.gate, c.qubits);
  g.add_gate(GateType::H(), {1});
  EXPECT_THROW(to_open_qasm(g), InternalError);
  // The same operation alone, so the failure does not depend on what came before it.
  EXPECT_THROW(to_open_qasm(one_op(2, c.gate, c.qubits)), InternalError);
}

// CXWithOne has its first qubit and fails on reading the second, while CZWithNone already fails on
// the first. RYWithNone shows that having an angle does not get a gate past the check.
INSTANTIATE_TEST_SUITE_P(Qasm, TooFewQubits,
                         ::testing::Values(ShortCase{"CXWithOne", GateType::CX(), {0}},
                                           ShortCase{"CZWithNone", GateType::CZ(), {}},
                                           ShortCase{"SWAPWithOne", GateType::SWAP(), {1}},
                                           ShortCase{"HWithNone", GateType::H(), {}},
                                           ShortCase{"IWithNone", GateType::I(), {}},
                                           ShortCase{"RYWithNone", GateType::RY(0.5), {}}),
                         [](const ::testing::TestParamInfo<ShortCase>& info) {
                           return std::string(info.param.name);
                         });

// Writing twice must give the same text, and the stored angle and params must survive. Params are
// checked too because they never reach the text, so comparing the two outputs could not reveal a
// change in them.
TEST(ToOpenQasm, LeavesTheCircuitUnchanged) {
  BraskGraph g{{}, 2};
  g.add_gate_with_params(GateType::RX(0.3), {1}, {0.7});
  g.add_gate(GateType::CX(), {1, 0});
  const std::string first = to_open_qasm(g);
  EXPECT_EQ(to_open_qasm(g), first);
  // Stops the test if the count is wrong, since the next lines index into the list.
  ASSERT_EQ(g.operations.size(), 2u);
  EXPECT_EQ(g.operations[0].gate.angle, 0.3);
  EXPECT_EQ(g.operations[0].params, std::vector<double>{0.7});
}

}  // namespace
}  // namespace zelt
