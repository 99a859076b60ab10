// evaluate_circuit_energy and evaluate_circuit_telemetry: the circuit applied in order to a private
// copy of the given state, checked against the dense-matrix model.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/dense_reference.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

namespace ref = zelt::testing;

// Three qubits; the gates do not commute, so a wrong order or a skipped operation shows.
BraskGraph mixed_circuit() {
  BraskGraph g{{}, 3};
  g.add_gate(GateType::H(), {0});
  g.add_gate_with_params(GateType::RY(0.4), {1}, {0.4});
  g.add_gate(GateType::CX(), {0, 2});
  // The gate's own angle is 0.0, so an evaluator that read it instead of params[0] would apply the
  // identity here and miss both expected values.
  g.add_gate_with_params(GateType::RZ(0.0), {2}, {0.9});  // params[0] is the angle used
  // A phase alone leaves every probability as it was. This H, together with the RX on qubit 0 that
  // follows, lets the RZ phase reach the sizes of the amplitudes and so the entropy.
  g.add_gate(GateType::H(), {2});
  g.add_gate_with_params(GateType::RX(1.3), {0}, {1.3});
  g.add_gate(GateType::Y(), {1});
  g.add_gate(GateType::CX(), {2, 1});
  return g;
}

// Across the terms, each of X, Y and Z stands once on each of the three qubits, in strings of one,
// two and three factors, so a mistake tied to one letter or one qubit shifts the energy.
PauliSum mixed_hamiltonian() {
  PauliSum h;
  h.add_term({}, -0.75);
  h.add_term({{0, Pauli::Z}}, 0.3);
  h.add_term({{0, Pauli::X}, {1, Pauli::Y}}, -0.45);
  h.add_term({{1, Pauli::Z}, {2, Pauli::X}}, 0.6);
  h.add_term({{2, Pauli::Y}}, 0.2);
  h.add_term({{0, Pauli::Y}, {1, Pauli::X}, {2, Pauli::Z}}, 0.35);
  return h;
}

// Multiplies the basis vector by one gate matrix per operation, in list order. The basis index
// must be below 2^num_qubits, which is 8 for mixed_circuit.
ref::DenseVector reference_final_state(std::uint64_t basis, const BraskGraph& g) {
  ref::DenseVector psi(std::uint64_t{1} << g.num_qubits);
  psi[basis] = 1.0;
  for (const Operation& op : g.operations) {
    psi = ref::gate_matrix_apply(psi, g.num_qubits, op.gate, op.qubits, op.params);
  }
  return psi;
}

class Evaluation : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(Evaluation, MatchesTheDenseModelFromTheGivenStartStateAndLeavesItUnchanged) {
  const std::uint64_t basis = GetParam();
  BraskState start(3);
  start.set_computational_basis(basis);
  const BraskState pristine = start.clone();
  const BraskGraph circuit = mixed_circuit();
  const PauliSum h = mixed_hamiltonian();

  const ref::DenseVector psi = reference_final_state(basis, circuit);
  const double expected_energy = ref::dense_energy(h, psi, 3);
  const double expected_entropy = ref::dense_entropy(psi);

  // Both evaluations take the same start object, so a first call that wrote to it would also spoil
  // the second result.
  const double energy = evaluate_circuit_energy(start, circuit, h);
  const auto [t_energy, t_entropy] = evaluate_circuit_telemetry(start, circuit, h);

  EXPECT_NEAR(energy, expected_energy, 1e-12);
  EXPECT_NEAR(t_energy, expected_energy, 1e-12);
  EXPECT_NEAR(t_entropy, expected_entropy, 1e-12);
  EXPECT_TRUE(ref::bit_equal(start, pristine));
}

// Basis 0 has no qubit set, 5 sets qubits 0 and 2, and 6 sets qubits 1 and 2, so each qubit starts
// both as 0 and as 1.
INSTANTIATE_TEST_SUITE_P(Driver, Evaluation, ::testing::Values(0u, 5u, 6u));

TEST(Evaluation, TelemetryReturnsEnergyThenEntropy) {
  // Hadamards on two qubits: energy of 0.25 * I is 0.25, entropy 2.
  BraskGraph g{{}, 2};
  g.add_gate(GateType::H(), {0});
  g.add_gate(GateType::H(), {1});
  PauliSum h;
  h.add_term({}, 0.25);
  // Four outcomes of probability 1/4 give 4 * (1/4) * 2 = 2 bits. The two expected values differ,
  // so a swapped pair fails.
  const auto [energy, entropy] = evaluate_circuit_telemetry(BraskState(2), g, h);
  EXPECT_NEAR(energy, 0.25, 1e-12);
  EXPECT_NEAR(entropy, 2.0, 1e-12);
}

TEST(Evaluation, BasisStartIsWhereTheCircuitActs) {
  // |q1 q0> = |10>, X on qubit 0 makes |11>: Z0 + 0.5 Z1 gives -1.5 exactly.
  BraskState start(2);
  start.set_computational_basis(2);
  BraskGraph g{{}, 2};
  g.add_gate(GateType::X(), {0});
  PauliSum h;
  h.add_term({{0, Pauli::Z}}, 1.0);
  h.add_term({{1, Pauli::Z}}, 0.5);
  // Exact equality is fair because X only moves the single 1. Starting from |00> instead would end
  // in |01> and give -1 + 0.5 = -0.5.
  EXPECT_EQ(evaluate_circuit_energy(start, g, h), -1.5);
  EXPECT_EQ(evaluate_circuit_telemetry(start, g, h).first, -1.5);
}

TEST(Evaluation, KernelAndMeasureErrorsAreInternalErrors) {
  const BraskState start(2);
  BraskGraph outside{{}, 2};
  outside.add_gate(GateType::H(), {2});
  PauliSum z0;
  z0.add_term({{0, Pauli::Z}}, 1.0);
  EXPECT_THROW(evaluate_circuit_energy(start, outside, z0), InternalError);
  EXPECT_THROW(evaluate_circuit_telemetry(start, outside, z0), InternalError);

  PauliSum x5;
  x5.add_term({{5, Pauli::X}}, 1.0);
  // The circuit is empty, so only measuring the Pauli on qubit 5 of a two-qubit state can raise
  // the error.
  EXPECT_THROW(evaluate_circuit_energy(start, BraskGraph{{}, 2}, x5), InternalError);
  EXPECT_THROW(evaluate_circuit_telemetry(start, BraskGraph{{}, 2}, x5), InternalError);
}

}  // namespace
}  // namespace zelt
