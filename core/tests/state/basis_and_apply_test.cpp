// A basis state written afresh and a circuit applied on the way (set_basis_and_apply), and a basis
// state made from a fresh block (BraskState::basis), against set_computational_basis followed by
// one apply_gate per operation: the same bits, and the same first error.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/random_inputs.hpp"
#include "support/state_checks.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

using testing::random_circuit;
using testing::random_unnormalised_state;

BraskState basis_then_gates(std::uint64_t n, std::uint64_t index, const BraskGraph& circuit) {
  BraskState state(n);
  state.set_computational_basis(index);
  for (const Operation& op : circuit.operations) state.apply_gate(op.gate, op.qubits, op.params);
  return state;
}

// (qubits, operations)
class SetBasisAndApply : public ::testing::TestWithParam<std::tuple<std::uint64_t, std::size_t>> {};

TEST_P(SetBasisAndApply, GivesTheBitsOfBasisThenGateByGate) {
  const auto [n, length] = GetParam();
  std::mt19937_64 rng(n * 31 + length);
  const std::uint64_t dimension = std::uint64_t{1} << n;
  // The first and last index, and ones inside a block other than the first.
  const std::uint64_t inside = (dimension / 2 + 1) % dimension;
  for (const std::uint64_t index : {std::uint64_t{0}, dimension - 1, inside, (dimension * 3) / 5}) {
    const BraskGraph circuit = random_circuit(n, length, rng);
    // Whatever the state held before is overwritten.
    BraskState state = random_unnormalised_state(n, rng);
    state.set_basis_and_apply(index, circuit.operations);
    EXPECT_TRUE(testing::same_bits(state, basis_then_gates(n, index, circuit)))
        << "n=" << n << " index=" << index;
  }
}

// 15 and 17 qubits have gates beyond the 2^14-amplitude blocks, and run on the pool.
INSTANTIATE_TEST_SUITE_P(Sizes, SetBasisAndApply,
                         ::testing::Values(std::make_tuple(1, 0), std::make_tuple(1, 9),
                                           std::make_tuple(5, 70), std::make_tuple(14, 40),
                                           std::make_tuple(15, 40), std::make_tuple(17, 12)));

TEST(SetBasisAndApply, ReportsTheSameFirstError) {
  BraskState reference(3);
  BraskState state(3);
  EXPECT_EQ(testing::internal_error_of([&] { state.set_basis_and_apply(8, {}); }),
            testing::internal_error_of([&] { reference.set_computational_basis(8); }));
  BraskGraph circuit{{}, 3};
  circuit.add_gate(GateType::H(), {0});
  circuit.add_gate(GateType::CX(), {1, 7});
  circuit.add_gate(GateType::X(), {9});
  const std::optional<std::string> expected =
      testing::internal_error_of([&] { (void)basis_then_gates(3, 5, circuit); });
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(testing::internal_error_of([&] { state.set_basis_and_apply(5, circuit.operations); }),
            expected);
}

class BasisState : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(BasisState, MatchesAFreshStateSetToTheIndex) {
  // 13 qubits and below come from the heap, 20 from a mapped block.
  const std::uint64_t n = GetParam();
  const std::uint64_t dimension = std::uint64_t{1} << n;
  for (const std::uint64_t index : {std::uint64_t{0}, std::uint64_t{1}, dimension - 1}) {
    if (index >= dimension) continue;
    BraskState reference(n);
    reference.set_computational_basis(index);
    EXPECT_TRUE(testing::same_bits(BraskState::basis(n, index), reference)) << n << " " << index;
  }
  EXPECT_EQ(testing::internal_error_of([&] { (void)BraskState::basis(n, dimension); }),
            "Index out of bounds for state vector");
}

INSTANTIATE_TEST_SUITE_P(Qubits, BasisState, ::testing::Values(0u, 1u, 3u, 13u, 20u));

}  // namespace
}  // namespace zelt
