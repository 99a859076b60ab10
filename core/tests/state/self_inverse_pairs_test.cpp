// Applying a circuit skips adjacent gates that undo each other exactly (X, Y, Z, CX, CZ, SWAP on
// the same qubits), and a prepared circuit drops them as they meet: the result must still be the
// bits of clone() followed by one apply_gate per operation, and the first invalid gate in circuit
// order must still be the one reported.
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
#include "zelt/core/state/prepared_circuit.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

using testing::random_unnormalised_state;

// Circuits made mostly of pairs: the same self-inverse gate twice, nested pairs (A B B A), pairs
// with I or a two-qubit gate on one qubit twice between them, H twice (never skipped: H H is the
// identity only up to rounding), and lone gates of every kind, on low qubits and on wide ones.
BraskGraph paired_circuit(std::uint64_t n, std::size_t length, std::mt19937_64& rng) {
  const GateType self_inverse[] = {GateType::X(),  GateType::Y(),    GateType::Z(), GateType::CX(),
                                   GateType::CZ(), GateType::SWAP(), GateType::H()};
  std::uniform_int_distribution<int> pick(0, 6);
  std::uniform_int_distribution<int> shape(0, 5);
  std::uniform_int_distribution<std::uint64_t> qubit(0, n - 1);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  BraskGraph circuit{{}, n};
  const auto add = [&](GateType gate, std::uint64_t a, std::uint64_t b) {
    circuit.add_gate_with_params(gate, {a, b}, {});
  };
  while (circuit.operations.size() < length) {
    const GateType g = self_inverse[pick(rng)];
    const std::uint64_t a = qubit(rng);
    const std::uint64_t b = n > 1 ? (a + 1 + qubit(rng) % (n - 1)) % n : a;
    switch (shape(rng)) {
      case 0:
      case 1:
        add(g, a, b);
        add(g, a, b);
        break;
      case 2: {
        const GateType inner = self_inverse[pick(rng)];
        add(g, a, b);
        add(inner, b, a);
        add(inner, b, a);
        add(g, a, b);
        break;
      }
      case 3:
        add(g, a, b);
        add(GateType::I(), a, b);
        add(GateType::CX(), a, a);
        add(g, a, b);
        break;
      case 4:
        // The same kind on other qubits, or the two qubits the other way round: no pair.
        add(g, a, b);
        add(g, b, a);
        break;
      default:
        add(GateType::RX(angle(rng)), a, b);
        break;
    }
  }
  return circuit;
}

// (qubits, operations)
class SelfInversePairs : public ::testing::TestWithParam<std::tuple<std::uint64_t, std::size_t>> {};

TEST_P(SelfInversePairs, GiveTheBitsOfGateByGate) {
  const auto [n, length] = GetParam();
  std::mt19937_64 rng(n * 977 + length);
  BraskState state = random_unnormalised_state(n, rng);
  // Signed zeros too, whose sign a sign flip must restore.
  auto amps = state.mutable_amplitudes();
  for (std::size_t i = 0; i < amps.size(); i += 5) amps[i] = {-0.0, 0.0};
  for (int trial = 0; trial < 4; ++trial) {
    const BraskGraph circuit = paired_circuit(n, length, rng);
    EXPECT_TRUE(testing::same_bits(state.clone_and_apply(circuit.operations),
                                   testing::gate_by_gate(state, circuit)))
        << "n=" << n << " length=" << length << " trial=" << trial;
  }
}

// The same circuits prepared once, whole or one appended operation at a time, run from a copy of
// the state and from a basis state.
TEST_P(SelfInversePairs, PreparedCircuitsGiveTheBitsOfGateByGate) {
  const auto [n, length] = GetParam();
  std::mt19937_64 rng(n * 991 + length);
  const BraskState state = random_unnormalised_state(n, rng);
  const BraskState basis = BraskState::basis(n, n > 1 ? 3 : 1);
  for (int trial = 0; trial < 3; ++trial) {
    const BraskGraph circuit = paired_circuit(n, length, rng);
    PreparedCircuit whole;
    whole.assign(n, circuit.operations);
    PreparedCircuit appended;
    appended.assign(n, {});
    for (const Operation& op : circuit.operations) appended.append(op);
    for (const PreparedCircuit* prepared : {&whole, &appended}) {
      BraskState copy(n);
      state.clone_and_run_into(*prepared, copy);
      EXPECT_TRUE(testing::same_bits(copy, testing::gate_by_gate(state, circuit)))
          << "n=" << n << " trial=" << trial;
      BraskState from_basis(n);
      from_basis.set_basis_and_run(n > 1 ? 3 : 1, *prepared);
      EXPECT_TRUE(testing::same_bits(from_basis, testing::gate_by_gate(basis, circuit)))
          << "n=" << n << " trial=" << trial;
    }
  }
}

// 15 and 17 qubits have gates beyond the 2^14-amplitude blocks, and run on the pool; 200
// operations cross the 64-gate runs.
INSTANTIATE_TEST_SUITE_P(Sizes, SelfInversePairs,
                         ::testing::Values(std::make_tuple(1, 12), std::make_tuple(2, 200),
                                           std::make_tuple(5, 200), std::make_tuple(15, 120),
                                           std::make_tuple(17, 60)));

TEST(SelfInversePairs, ALongRunOfTheSameCxAppendedStaysExact) {
  // The driver's stagnant loop: H on each qubit, then CX(0, 1) appended again and again.
  std::mt19937_64 rng(5);
  const BraskState state = random_unnormalised_state(2, rng);
  BraskGraph circuit{{}, 2};
  circuit.add_gate(GateType::H(), {0});
  circuit.add_gate(GateType::H(), {1});
  for (int k = 0; k < 1001; ++k) {
    circuit.add_gate(GateType::CX(), {0, 1});
    if (k % 2 == 0) {
      EXPECT_TRUE(testing::same_bits(state.clone_and_apply(circuit.operations),
                                     testing::gate_by_gate(state, circuit)))
          << k;
    }
  }
  EXPECT_TRUE(testing::same_bits(state.clone_and_apply(circuit.operations),
                                 testing::gate_by_gate(state, circuit)));
}

// (circuit, qubits): the first invalid gate is reported, whether it sits inside a pair, right
// after one, behind a wide gate whose partner is looked at early, or as a pair's second half.
class SelfInversePairErrors
    : public ::testing::TestWithParam<std::tuple<
          std::vector<std::tuple<GateType, std::uint64_t, std::uint64_t>>, std::uint64_t>> {};

TEST_P(SelfInversePairErrors, ReportTheFirstInvalidGateInCircuitOrder) {
  const auto& [gates, n] = GetParam();
  BraskGraph circuit{{}, n};
  for (const auto& [gate, a, b] : gates) circuit.add_gate_with_params(gate, {a, b}, {});
  const BraskState state(n);
  const std::optional<std::string> expected =
      testing::internal_error_of([&] { (void)testing::gate_by_gate(state, circuit); });
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(testing::internal_error_of([&] { (void)state.clone_and_apply(circuit.operations); }),
            expected);

  // Preparing reports the same gate; a failed assign keeps what was prepared before, and an
  // append that fails adds nothing.
  PreparedCircuit prepared;
  BraskGraph one{{}, n};
  one.add_gate(GateType::X(), {0});
  prepared.assign(n, one.operations);
  EXPECT_EQ(testing::internal_error_of([&] { prepared.assign(n, circuit.operations); }), expected);
  BraskState after(n);
  BraskState(n).clone_and_run_into(prepared, after);
  EXPECT_TRUE(testing::same_bits(after, testing::gate_by_gate(BraskState(n), one)));

  PreparedCircuit grown;
  grown.assign(n, {});
  std::optional<std::string> first_error;
  std::size_t kept_before = 0;
  for (const Operation& op : circuit.operations) {
    kept_before = grown.gates().size();
    first_error = testing::internal_error_of([&] { grown.append(op); });
    if (first_error) break;
  }
  EXPECT_EQ(first_error, expected);
  EXPECT_EQ(grown.gates().size(), kept_before);
}

using G = std::tuple<GateType, std::uint64_t, std::uint64_t>;

INSTANTIATE_TEST_SUITE_P(
    Circuits, SelfInversePairErrors,
    ::testing::Values(
        std::make_tuple(
            std::vector<G>{{GateType::X(), 0, 0}, {GateType::X(), 0, 0}, {GateType::CX(), 0, 9}},
            3),
        std::make_tuple(std::vector<G>{{GateType::X(), 1, 0}, {GateType::X(), 7, 0}}, 3),
        std::make_tuple(
            std::vector<G>{{GateType::CX(), 0, 1}, {GateType::CX(), 1, 5}, {GateType::CX(), 0, 1}},
            3),
        std::make_tuple(std::vector<G>{{GateType::SWAP(), 0, 16},
                                       {GateType::SWAP(), 0, 16},
                                       {GateType::Z(), 40, 0}},
                        17),
        std::make_tuple(
            std::vector<G>{{GateType::X(), 16, 0}, {GateType::Y(), 17, 0}, {GateType::X(), 16, 0}},
            17),
        std::make_tuple(std::vector<G>{{GateType::CZ(), 15, 16}, {GateType::CZ(), 15, 70}}, 17)));

TEST(PreparedCircuit, CountsParameterisedOperations) {
  BraskGraph circuit{{}, 3};
  circuit.add_gate_with_params(GateType::RX(0.1), {0}, {0.4});
  circuit.add_gate(GateType::CX(), {0, 1});
  circuit.add_gate_with_params(GateType::RZ(0.2), {2}, {});
  PreparedCircuit prepared;
  prepared.assign(3, circuit.operations);
  EXPECT_EQ(prepared.parameterised(), 1u);
  Operation rotation{GateType::RY(0.3), {1}, {0.5}};
  prepared.append(rotation);
  EXPECT_EQ(prepared.parameterised(), 2u);
  prepared.assign(3, {});
  EXPECT_EQ(prepared.parameterised(), 0u);
  EXPECT_TRUE(prepared.gates().empty());
}

TEST(PreparedCircuit, RefusesARegisterNoStateCanHold) {
  PreparedCircuit prepared;
  BraskGraph circuit{{}, 2};
  circuit.add_gate(GateType::X(), {1});
  prepared.assign(2, circuit.operations);
  for (const std::uint64_t n : {59u, 64u, 200u}) {
    EXPECT_EQ(testing::internal_error_of([&] { prepared.assign(n, circuit.operations); }),
              "circuit prepared for " + std::to_string(n) + " qubits: a register holds at most 58");
  }
  EXPECT_EQ(prepared.num_qubits(), 2u);
  EXPECT_EQ(prepared.gates().size(), 1u);
}

// Gates prepared for one register size are refused by a state of another, which they would index
// past its end.
TEST(PreparedCircuit, RefusesAStateOfAnotherSize) {
  BraskGraph circuit{{}, 6};
  circuit.add_gate(GateType::X(), {5});
  PreparedCircuit prepared;
  prepared.assign(6, circuit.operations);
  const BraskState small(3);
  BraskState target(3);
  EXPECT_EQ(testing::internal_error_of([&] { small.clone_and_run_into(prepared, target); }),
            "circuit prepared for 6 qubits run on a state of 3");
  EXPECT_EQ(testing::internal_error_of([&] { target.set_basis_and_run(0, prepared); }),
            "circuit prepared for 6 qubits run on a state of 3");
}

}  // namespace
}  // namespace zelt
