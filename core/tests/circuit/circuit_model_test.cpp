// The circuit model: operations kept in order and unvalidated, deep copies, the positions of the
// operations that carry an angle, and the text form of a gate kind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/values.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/circuit/gate_type.hpp"

namespace zelt {
namespace {

using testing::kInf;
using testing::kNaN;

// Two H in a row on one qubit cancel, so a list that simplified neighbours would end with two
// operations here, not four.
TEST(BraskGraph, KeepsOperationsInInsertionOrderWithoutMerging) {
  BraskGraph g{{}, 3};
  g.add_gate(GateType::H(), {0});
  g.add_gate(GateType::H(), {0});  // identical neighbour: both stay
  g.add_gate_with_params(GateType::RY(0.25), {2}, {0.25});
  g.add_gate(GateType::CX(), {0, 1});

  ASSERT_EQ(g.operations.size(), 4u);
  EXPECT_EQ(g.num_qubits, 3u);
  EXPECT_EQ(g.operations[0].gate, GateType::H());
  EXPECT_EQ(g.operations[1].gate, GateType::H());
  EXPECT_EQ(g.operations[0].qubits, std::vector<std::uint64_t>{0});
  EXPECT_EQ(g.operations[1].qubits, std::vector<std::uint64_t>{0});
  EXPECT_EQ(g.operations[2].gate, GateType::RY(0.25));
  EXPECT_EQ(g.operations[2].qubits, std::vector<std::uint64_t>{2});
  EXPECT_EQ(g.operations[2].params, std::vector<double>{0.25});
  EXPECT_EQ(g.operations[3].gate, GateType::CX());
  EXPECT_EQ(g.operations[3].qubits, (std::vector<std::uint64_t>{0, 1}));
}

// An angle can sit in two places, the gate's own angle field and the operation's params. add_gate
// fills only the first and does not copy 0.3 across, so a reader of params has to be ready for an
// empty list even on a rotation.
TEST(BraskGraph, AddGateStoresEmptyParamsEvenForRotations) {
  BraskGraph g{{}, 1};
  g.add_gate(GateType::RX(0.3), {0});
  ASSERT_EQ(g.operations.size(), 1u);
  EXPECT_TRUE(g.operations[0].params.empty());
  EXPECT_EQ(g.operations[0].gate.angle, 0.3);
}

TEST(BraskGraph, StoresOperationsNoKernelCouldRun) {
  BraskGraph g{{}, 2};
  g.add_gate(GateType::CX(), {1});                               // one qubit for a two-qubit kind
  g.add_gate(GateType::X(), {});                                 // no qubits at all
  g.add_gate(GateType::H(), {7});                                // beyond num_qubits
  g.add_gate_with_params(GateType::Z(), {0, 1, 5}, {1.0, 2.0});  // extra entries
  // The largest 64-bit index is read back unchanged below; it would be lost if qubit indices were
  // narrowed to a smaller type while being stored.
  g.add_gate(GateType::SWAP(), {std::numeric_limits<std::uint64_t>::max(), 0});

  ASSERT_EQ(g.operations.size(), 5u);
  EXPECT_EQ(g.num_qubits, 2u);  // never adjusted to the operations
  EXPECT_EQ(g.operations[0].qubits, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(g.operations[1].qubits.empty());
  EXPECT_EQ(g.operations[2].qubits, std::vector<std::uint64_t>{7});
  EXPECT_EQ(g.operations[3].qubits, (std::vector<std::uint64_t>{0, 1, 5}));
  EXPECT_EQ(g.operations[3].params, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(g.operations[4].qubits[0], std::numeric_limits<std::uint64_t>::max());
}

TEST(BraskGraph, DeepCopyIsIndependentOfItsSource) {
  BraskGraph source{{}, 2};
  source.add_gate_with_params(GateType::RX(0.3), {0}, {0.3});
  source.add_gate(GateType::CX(), {0, 1});
  source.add_gate(GateType::H(), {1});

  BraskGraph copy = source;
  // Drops the CX, so from here the copy holds RX and H at positions 0 and 1 while the source keeps
  // RX, CX and H.
  copy.operations.erase(copy.operations.begin() + 1);
  // Changes go through a callback so that the list can work out again, once the callback ends,
  // whether this position belongs in angled(). This one touches the params, the gate and the
  // qubits, since storage shared in any of the three would show up in the source.
  copy.operations.edit(0, [](Operation& op) {
    op.params[0] = 0.9;
    op.gate.angle = 0.9;
    op.qubits.push_back(1);
  });
  copy.add_gate(GateType::Z(), {0});

  ASSERT_EQ(source.operations.size(), 3u);
  EXPECT_EQ(source.operations[0].params, std::vector<double>{0.3});
  EXPECT_EQ(source.operations[0].gate, GateType::RX(0.3));
  EXPECT_EQ(source.operations[0].qubits, std::vector<std::uint64_t>{0});
  EXPECT_EQ(source.operations[1].gate, GateType::CX());
  EXPECT_EQ(source.operations[2].gate, GateType::H());

  // And the other way round: editing the source leaves the copy alone.
  source.operations.edit(2, [](Operation& op) { op.qubits[0] = 0; });
  // The source's operation 2 and the copy's operation 1 both come from the same H, because the
  // copy lost its CX. Its qubit must still be 1 although the source's is now 0.
  EXPECT_EQ(copy.operations[1].qubits, std::vector<std::uint64_t>{1});
}

TEST(BraskGraph, OperationCopyIsDeep) {
  Operation a{GateType::RZ(1.0), {0, 1}, {1.0, 2.0}};
  Operation b = a;
  b.qubits[0] = 5;
  b.params[1] = -3.0;
  EXPECT_EQ(a.qubits, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(a.params, (std::vector<double>{1.0, 2.0}));
}

// What angled() must say: every index whose operation carries an angle, by a full scan.
std::vector<std::uint64_t> scanned_angled(const OperationList& ops) {
  std::vector<std::uint64_t> expected;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // Either condition is enough: RX(0.3) with no params counts through its gate, X with params
    // {2.0} counts through its params, and CX with empty params counts through neither.
    if (!ops[i].params.empty() || ops[i].gate.has_angle()) expected.push_back(i);
  }
  return expected;
}

std::vector<std::uint64_t> listed(const OperationList& ops) {
  // angled() is called twice, so both calls have to refer to the same storage; if it returned a
  // fresh container by value, the two iterators would belong to different ones.
  return {ops.angled().begin(), ops.angled().end()};
}

TEST(OperationList, AngledListsRotationsAndParameterisedOperationsInOrder) {
  BraskGraph g{{}, 2};
  g.add_gate(GateType::H(), {0});
  g.add_gate(GateType::RX(0.3), {0});                  // a rotation without params
  g.add_gate_with_params(GateType::CX(), {0, 1}, {});  // no params, no angle
  g.add_gate_with_params(GateType::X(), {1}, {2.0});   // params on a kind without an angle
  g.add_gate_with_params(GateType::RZ(0.1), {1}, {0.1});
  EXPECT_EQ(listed(g.operations), (std::vector<std::uint64_t>{1, 3, 4}));

  g.operations.erase(g.operations.begin() + 1);  // a listed one: it goes, the later ones move down
  EXPECT_EQ(listed(g.operations), (std::vector<std::uint64_t>{2, 3}));
  g.operations.erase(g.operations.begin());  // an unlisted one before them
  EXPECT_EQ(listed(g.operations), (std::vector<std::uint64_t>{1, 2}));

  // The three edits take the positions from {1, 2} to {0, 1, 2}, then {0, 2}, then {0}. The first
  // has to insert ahead of existing entries, as the positions stay in ascending order.
  g.operations.edit(0, [](Operation& op) { op.params.push_back(0.5); });  // CX gains params
  g.operations.edit(1, [](Operation& op) { op.params.clear(); });         // X loses them
  g.operations.edit(2, [](Operation& op) {
    // Both sources of an angle have to go: with the params cleared but the gate still RZ, position
    // 2 would stay listed.
    op.gate = GateType::H();
    op.params.clear();
  });
  EXPECT_EQ(listed(g.operations), (std::vector<std::uint64_t>{0}));

  const BraskGraph copy = g;
  g.operations.clear();
  EXPECT_TRUE(g.operations.angled().empty());
  EXPECT_EQ(listed(copy.operations), (std::vector<std::uint64_t>{0}));
}

TEST(OperationList, EditThatThrowsStillNotesWhatTheOperationBecame) {
  // The H starts without params, so nothing is listed yet; position 0 can appear below only if the
  // edit updates the list even as the exception leaves it.
  OperationList ops(std::vector<Operation>{{GateType::H(), {0}, {}}});
  EXPECT_THROW(ops.edit(0,
                        [](Operation& op) {
                          op.params.push_back(1.0);
                          throw std::runtime_error("midway");
                        }),
               std::runtime_error);
  EXPECT_EQ(listed(ops), std::vector<std::uint64_t>{0});
}

TEST(OperationList, AngledMatchesAFullScanThroughRandomChanges) {
  // A fixed seed gives the same sequence on each run, so the step number in a failure message can
  // be reproduced.
  std::mt19937_64 rng(19);
  const GateType kinds[] = {GateType::H(),      GateType::X(),   GateType::CX(),  GateType::RX(0.2),
                            GateType::RY(-0.1), GateType::RZ(3), GateType::SWAP()};
  // The upper bound is the last index of kinds and has to move with that array's length.
  std::uniform_int_distribution<int> kind(0, 6);
  std::uniform_int_distribution<int> change(0, 6);
  std::bernoulli_distribution with_params(0.3);
  const auto random_op = [&] {
    Operation op{kinds[kind(rng)], {0, 1}, {}};
    // The remainder is 0, 1 or 2, so an operation that gets params has one to three of them,
    // whatever its kind.
    if (with_params(rng)) op.params.assign(1 + kind(rng) % 3, 0.25);
    return op;
  };
  OperationList ops;
  for (int step = 0; step < 4000; ++step) {
    const auto pick = [&] {
      // Needs a non-empty list: with size 0 the upper bound would wrap round to the largest value.
      // The branch for an empty list is tested first, so the callers below always have an
      // operation to pick.
      return std::uniform_int_distribution<std::size_t>(0, ops.size() - 1)(rng);
    };
    const int c = change(rng);
    // Pushing takes two of the seven values and erasing one, so the list grows by about one
    // operation every seven steps, to roughly 570 by the end.
    if (ops.empty() || c <= 1) {
      ops.push_back(random_op());
    } else if (c == 2) {
      ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(pick()));
    } else if (c == 3) {
      ops.edit(pick(), [&](Operation& op) { op = random_op(); });
    } else if (c == 4) {
      const std::size_t i = pick();
      // Parameter 0 exists only when params is not empty, so other operations are left alone in
      // this step.
      if (!ops[i].params.empty()) ops.set_parameter(i, 0, -0.5);
    } else if (c == 5 && step % 97 == 0) {
      // Assigning a plain vector replaces the whole content, so the positions must be derived
      // afresh, with nothing left over from the old list.
      std::vector<Operation> fresh(ops.begin(), ops.end());
      fresh.push_back(random_op());
      ops = std::move(fresh);
    } else {
      // A copied list and one built from the bare operations must agree on their positions. The
      // rest of the steps land here: every 6, and each 5 whose step is not a multiple of 97.
      const OperationList copy = ops;
      ops = OperationList(std::vector<Operation>(copy.begin(), copy.end()));
      ASSERT_EQ(listed(copy), listed(ops));
    }
    // Checked after each step, so a failure points at the change that broke the positions and not
    // at a later one.
    ASSERT_EQ(listed(ops), scanned_angled(ops)) << "after step " << step;
  }
}

TEST(GateType, EqualityComparesKindAndRotationAngle) {
  EXPECT_EQ(GateType::RX(0.5), GateType::RX(0.5));
  EXPECT_FALSE(GateType::RX(0.5) == GateType::RX(0.25));
  EXPECT_FALSE(GateType::RX(0.5) == GateType::RY(0.5));
  EXPECT_FALSE(GateType::CX() == GateType::CZ());
}

TEST(GateType, KindsAreInDeclarationOrder) {
  const GateKind kinds[] = {GateKind::I,  GateKind::X,  GateKind::Y,  GateKind::Z,   GateKind::H,
                            GateKind::S,  GateKind::SX, GateKind::T,  GateKind::RX,  GateKind::RY,
                            GateKind::RZ, GateKind::CX, GateKind::CZ, GateKind::SWAP};
  // Integers are cast straight to GateKind elsewhere, as the traits tests do for their parameter,
  // so moving a kind changes what a number means. The 14 is the length of the array above and
  // grows with it.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(static_cast<int>(kinds[i]), i);
}

struct TextCase {
  GateType gate;
  const char* text;
};

class GateText : public ::testing::TestWithParam<TextCase> {};

// to_string returns a std::string, so this compares characters, not pointers.
TEST_P(GateText, MatchesExpectedForm) { EXPECT_EQ(to_string(GetParam().gate), GetParam().text); }

// The neighbours of each switch are both here: 0.0001 stays positional while 0.00009999 becomes
// 9.999e-5, and 1e15 is written out while 1e16 is not. Only the positional form is given a ".0";
// 1e-5 stays without a point. Cases are named by their index, so one inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, GateText,
    ::testing::Values(
        // Names of the plain kinds.
        TextCase{GateType::I(), "I"}, TextCase{GateType::X(), "X"}, TextCase{GateType::Y(), "Y"},
        TextCase{GateType::Z(), "Z"}, TextCase{GateType::H(), "H"}, TextCase{GateType::S(), "S"},
        TextCase{GateType::SX(), "SX"}, TextCase{GateType::T(), "T"},
        TextCase{GateType::CX(), "CX"}, TextCase{GateType::CZ(), "CZ"},
        TextCase{GateType::SWAP(), "SWAP"},
        // Positional angles, always with a digit after the point.
        TextCase{GateType::RX(0.5), "RX(0.5)"}, TextCase{GateType::RX(1.0), "RX(1.0)"},
        TextCase{GateType::RZ(1.0), "RZ(1.0)"}, TextCase{GateType::RY(100.0), "RY(100.0)"},
        TextCase{GateType::RX(0.0001), "RX(0.0001)"}, TextCase{GateType::RZ(0.0), "RZ(0.0)"},
        TextCase{GateType::RY(-2.5), "RY(-2.5)"},
        TextCase{GateType::RX(0.1), "RX(0.1)"},  // shortest digits, not 0.1000000000000000055...
        TextCase{GateType::RX(1e15), "RX(1000000000000000.0)"},
        // Exponent form below 1e-4 and from 1e16 up.
        TextCase{GateType::RY(1e-5), "RY(1e-5)"}, TextCase{GateType::RX(1.5e-5), "RX(1.5e-5)"},
        TextCase{GateType::RZ(1e16), "RZ(1e16)"}, TextCase{GateType::RX(-1e-5), "RX(-1e-5)"},
        TextCase{GateType::RX(0.00009999), "RX(9.999e-5)"},
        TextCase{GateType::RY(1.2345e20), "RY(1.2345e20)"},
        // Signs and non-finite values.
        TextCase{GateType::RZ(-0.0), "RZ(-0.0)"}, TextCase{GateType::RX(kNaN), "RX(NaN)"},
        TextCase{GateType::RY(kInf), "RY(inf)"}, TextCase{GateType::RZ(-kInf), "RZ(-inf)"}));

}  // namespace
}  // namespace zelt
