// The gate kernels of every instruction-set variant this CPU supports against the baseline's, bit
// for bit: every kind on low, middle and high qubits, pieces that start inside a run of pairs (the
// pool's cut), amplitudes at the edges of the number range, and whole circuits through the blocked
// walk that evaluations take.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "state/kernels.hpp"
#include "support/random_inputs.hpp"
#include "support/state_checks.hpp"
#include "support/values.hpp"
#include "util/parallel.hpp"
#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/state/prepared_gate.hpp"

namespace zelt {
namespace {

using testing::kVariants;

using testing::random_circuit;
using testing::random_unnormalised_state;
using testing::same_bits;

struct GateCase {
  const char* name;
  GateType gate;
  std::vector<std::uint64_t> qubits;  // qubit n - 1 is written as 99
  std::vector<double> params;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

// The gate's qubits in an n-qubit register (99 stands for the highest qubit, 98 for the next).
std::vector<std::uint64_t> placed(const GateCase& c, std::uint64_t n) {
  std::vector<std::uint64_t> q = c.qubits;
  for (std::uint64_t& x : q) x = x >= 98 ? n - 1 - (99 - x) : x;
  return q;
}

BraskState after_gate(const BraskState& start, const GateCase& c, Isa isa, bool pool) {
  BraskState s = start.clone();
  const std::vector<std::uint64_t> q = placed(c, s.num_qubits());
  Complex* amps = s.mutable_amplitudes().data();
  if (pool) {
    kernels::apply_gate<PoolPolicy>(amps, s.num_qubits(), c.gate, q, c.params, gate_kernels(isa));
  } else {
    kernels::apply_gate<SerialPolicy>(amps, s.num_qubits(), c.gate, q, c.params, gate_kernels(isa));
  }
  return s;
}

const std::vector<GateCase> kGateCases = {
    {"X_0", GateType::X(), {0}, {}},
    {"X_high", GateType::X(), {99}, {}},
    {"Y_1", GateType::Y(), {1}, {}},
    {"Z_2", GateType::Z(), {2}, {}},
    {"H_0", GateType::H(), {0}, {}},
    {"H_1", GateType::H(), {1}, {}},
    {"H_3", GateType::H(), {3}, {}},
    {"H_high", GateType::H(), {99}, {}},
    {"S_0", GateType::S(), {0}, {}},
    {"SX_2", GateType::SX(), {2}, {}},
    {"T_1", GateType::T(), {1}, {}},
    {"T_high", GateType::T(), {99}, {}},
    {"RX_0", GateType::RX(0.3), {0}, {}},
    {"RX_1_params", GateType::RX(0.3), {1}, {-2.1}},
    {"RX_high", GateType::RX(1.7), {99}, {}},
    {"RY_0", GateType::RY(-0.8), {0}, {}},
    {"RY_2", GateType::RY(2.9), {2}, {}},
    {"RZ_0", GateType::RZ(0.45), {0}, {}},
    {"RZ_1", GateType::RZ(-1.1), {1}, {}},
    {"RZ_high", GateType::RZ(3.0), {99}, {}},
    {"CX_0_1", GateType::CX(), {0, 1}, {}},
    {"CX_1_0", GateType::CX(), {1, 0}, {}},
    {"CX_0_2", GateType::CX(), {0, 2}, {}},
    {"CX_3_1", GateType::CX(), {3, 1}, {}},
    {"CX_high_0", GateType::CX(), {99, 0}, {}},
    {"CX_highs", GateType::CX(), {98, 99}, {}},
    {"CZ_0_1", GateType::CZ(), {0, 1}, {}},
    {"CZ_2_high", GateType::CZ(), {2, 99}, {}},
    {"SWAP_0_1", GateType::SWAP(), {0, 1}, {}},
    {"SWAP_1_3", GateType::SWAP(), {1, 3}, {}},
    {"SWAP_0_high", GateType::SWAP(), {0, 99}, {}},
};

class GateVariant : public ::testing::TestWithParam<std::tuple<Isa, GateCase>> {};

TEST_P(GateVariant, MatchesTheBaselineBitForBit) {
  const auto& [isa, c] = GetParam();
  std::mt19937_64 rng(7);
  for (const std::uint64_t n : {4, 7, 11}) {
    const BraskState start = random_unnormalised_state(n, rng);
    EXPECT_TRUE(
        same_bits(after_gate(start, c, isa, false), after_gate(start, c, Isa::Baseline, false)))
        << "n = " << n;
  }
}

// On the pool a piece may start and end inside a run of pairs; 17 qubits cut into many pieces.
TEST_P(GateVariant, PoolPiecesMatchTheSerialBaseline) {
  const auto& [isa, c] = GetParam();
  std::mt19937_64 rng(8);
  const BraskState start = random_unnormalised_state(17, rng);
  EXPECT_TRUE(
      same_bits(after_gate(start, c, isa, true), after_gate(start, c, Isa::Baseline, false)));
}

// Signed zeros, infinities, subnormals and the largest finite values: the vector code must take
// the scalar code's products and sums, signs included (infinities make default NaNs, the same on
// every variant).
TEST_P(GateVariant, EdgeValuesFollowTheScalarArithmetic) {
  const auto& [isa, c] = GetParam();
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           inf,
                           -inf,
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           1e-310,
                           3.5};
  constexpr std::size_t kCount = sizeof(values) / sizeof(values[0]);
  BraskState start(8);
  std::uint64_t k = 0;
  for (Complex& a : start.mutable_amplitudes()) {
    a = {values[k % kCount], values[(k / kCount + 5 * k) % kCount]};
    ++k;
  }
  EXPECT_TRUE(
      same_bits(after_gate(start, c, isa, false), after_gate(start, c, Isa::Baseline, false)));
}

std::string gate_case_name(const ::testing::TestParamInfo<std::tuple<Isa, GateCase>>& info) {
  return std::string(isa_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Variants, GateVariant,
                         ::testing::Combine(::testing::ValuesIn(kVariants),
                                            ::testing::ValuesIn(kGateCases)),
                         gate_case_name);

class CircuitVariant : public ::testing::TestWithParam<Isa> {};

TEST_P(CircuitVariant, BlockedWalksMatchTheBaseline) {
  std::mt19937_64 rng(9);
  for (const std::uint64_t n : {5, 13, 16}) {
    const BraskState start = random_unnormalised_state(n, rng);
    const BraskGraph circuit = random_circuit(n, 60, rng);
    BraskState copied(n), expected(n);
    start.clone_and_apply_into(circuit.operations, copied, gate_kernels(GetParam()));
    start.clone_and_apply_into(circuit.operations, expected, gate_kernels(Isa::Baseline));
    EXPECT_TRUE(same_bits(copied, expected)) << "copy, n = " << n;
    BraskState from_basis(n), basis_expected(n);
    from_basis.set_basis_and_apply(3, circuit.operations, gate_kernels(GetParam()));
    basis_expected.set_basis_and_apply(3, circuit.operations, gate_kernels(Isa::Baseline));
    EXPECT_TRUE(same_bits(from_basis, basis_expected)) << "basis, n = " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, CircuitVariant, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(isa_name(info.param)); });

}  // namespace
}  // namespace zelt
