// The blocked, copy-fused application of a circuit against clone() followed by one apply_gate per
// operation: the same bits, and the same first error.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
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

class CloneAndApply : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CloneAndApply, MatchesCloneThenGateByGate) {
  const std::uint64_t n = GetParam();
  // The seed is the qubit count, so a failing size can be run again with the same state and
  // circuits.
  std::mt19937_64 rng(n);
  const BraskState state = random_unnormalised_state(n, rng);
  // Length 0 asks for a plain copy of the state. The generator runs on from one length to the
  // next, so changing this list changes the later circuits.
  for (std::size_t length : {0u, 1u, 7u, 150u}) {
    const BraskGraph circuit = random_circuit(n, length, rng);
    EXPECT_TRUE(testing::same_bits(state.clone_and_apply(circuit.operations),
                                   testing::gate_by_gate(state, circuit)))
        << "n=" << n << " length=" << length;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CloneAndApply, ::testing::Values(1, 2, 5, 14, 15, 17));

TEST(CloneAndApply, LeavesTheSourceUnchanged) {
  std::mt19937_64 rng(3);
  const BraskState state = random_unnormalised_state(16, rng);
  // The source is const in the call, but the comparison with a clone also catches writes made
  // through its block.
  const BraskState before = state.clone();
  (void)state.clone_and_apply(random_circuit(16, 40, rng).operations);
  EXPECT_TRUE(testing::same_bits(state, before));
}

TEST(CloneAndApply, ReportsTheFirstBadOperationLikeTheSequentialWalk) {
  std::mt19937_64 rng(5);
  const BraskState state = random_unnormalised_state(15, rng);
  BraskGraph circuit = random_circuit(15, 20, rng);
  // Valid qubits are 0 to 14, so this H looks for partner 2^15 = 32768, just past the last
  // amplitude.
  circuit.add_gate(GateType::H(), {15});  // partner outside the register
  circuit.add_gate(GateType::CX(), {0});  // too few qubits, never reached
  const auto fused =
      testing::internal_error_of([&] { (void)state.clone_and_apply(circuit.operations); });
  const auto walked =
      testing::internal_error_of([&] { (void)testing::gate_by_gate(state, circuit); });
  // Two empty results compare equal, so without this check the test would pass if neither path
  // raised an error.
  ASSERT_TRUE(fused.has_value());
  // Equal messages show that both paths stopped at the same operation, since the short CX would
  // complain about its qubit list instead.
  EXPECT_EQ(fused, walked);
}

}  // namespace
}  // namespace zelt
