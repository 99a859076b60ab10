// A context told that its start is a basis state evaluates as one that copies that start state:
// the same energy, entropy and first error.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>

#include "support/values.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/simulator/driver.hpp"
#include "zelt/core/simulator/evaluation_context.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"

namespace zelt {
namespace {

using testing::bits_of;

// Compares two evaluation contexts given the same start state, circuit and Hamiltonian, where only
// one has been told the start's basis index. Energy and entropy must agree bit for bit, also when
// a context is used again. This builder needs at least two qubits: it layers rotations, a CX
// chain, a CX pair that cancels itself, and Hadamards.
BraskGraph layered_circuit(std::uint64_t n) {
  BraskGraph g{{}, n};
  for (std::uint64_t q = 0; q < n; ++q) g.add_gate_with_params(GateType::RY(0.0), {q}, {0.3 + q});
  for (std::uint64_t q = 0; q + 1 < n; ++q) g.add_gate(GateType::CX(), {q, q + 1});
  g.add_gate(GateType::CX(), {0, 1});
  g.add_gate(GateType::CX(), {0, 1});
  for (std::uint64_t q = 0; q < n; ++q) g.add_gate(GateType::H(), {q});
  return g;
}

PauliSum some_sum(std::uint64_t n) {
  PauliSum h;
  h.add_term({}, -0.5);
  // Writing q + 1 < n avoids the wraparound of n - 1 at zero. The sum gets 1 + 2(n - 1) terms, so
  // 3 for two qubits and 33 for 17.
  for (std::uint64_t q = 0; q + 1 < n; ++q) {
    h.add_term({{q, Pauli::Z}, {q + 1, Pauli::Z}}, 0.25 + 0.01 * static_cast<double>(q));
    h.add_term({{q, Pauli::X}, {q + 1, Pauli::Y}}, -0.125);
  }
  return h;
}

class BasisStart : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(BasisStart, EvaluatesLikeACopiedStartState) {
  const std::uint64_t n = GetParam();
  // Sets every bit except bit 1: n = 2 gives 1 and n = 9 gives 509. One qubit would wrap below
  // zero.
  const std::uint64_t index = (std::uint64_t{1} << n) - 3;
  BraskState start(n);
  start.set_computational_basis(index);
  const BraskGraph circuit = layered_circuit(n);
  const PauliSum h = some_sum(n);
  EvaluationContext copying;
  EvaluationContext preparing;
  // The index must name the same basis state as start, or the two contexts would evaluate
  // different problems.
  preparing.set_basis_start(index);
  for (int repeat = 0; repeat < 2; ++repeat) {  // the second reuses each working state
    const auto [e1, s1] = evaluate_circuit_telemetry(copying, start, circuit, h);
    const auto [e2, s2] = evaluate_circuit_telemetry(preparing, start, circuit, h);
    EXPECT_EQ(bits_of(e2), bits_of(e1));
    EXPECT_EQ(bits_of(s2), bits_of(s1));
    // The energy-only call runs on a context that has just done a telemetry evaluation, and must
    // still match.
    EXPECT_EQ(bits_of(evaluate_circuit_energy(preparing, start, circuit, h)), bits_of(e1));
  }
}

INSTANTIATE_TEST_SUITE_P(Qubits, BasisStart, ::testing::Values(2u, 9u, 15u, 17u));

TEST(BasisStart, ReportsTheCircuitsFirstError) {
  BraskState start(4);
  BraskGraph circuit{{}, 4};
  circuit.add_gate(GateType::H(), {0});
  // Qubit 6 gives index 1 << 6 = 64 against 16 amplitudes. The gate before it and the Hamiltonian
  // fit four qubits, so this gate alone can cause the error.
  circuit.add_gate(GateType::X(), {6});
  EvaluationContext preparing;
  preparing.set_basis_start(0);
  try {
    (void)evaluate_circuit_energy(preparing, start, circuit, some_sum(4));
    FAIL() << "expected an index error";
  } catch (const InternalError& error) {
    EXPECT_EQ(error.message(), "index out of bounds: the len is 16 but the index is 64");
  }
}

}  // namespace
}  // namespace zelt
