// Each kind's traits row against what the kind does: the dense reference's textbook matrix (its
// size, its zeros, its angle) and the kernels' bits (applied twice).

#include "zelt/core/circuit/gate_traits.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/dense_reference.hpp"
#include "support/random_inputs.hpp"
#include "support/state_checks.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/state/brask_state.hpp"

namespace zelt {
namespace {

using testing::DenseMatrix;

class GateTraitsRow : public ::testing::TestWithParam<std::size_t> {
 protected:
  GateKind kind() const { return static_cast<GateKind>(GetParam()); }
  GateTraits row() const { return gate_traits(kind()); }
  DenseMatrix matrix(double angle) const {
    return testing::small_gate_matrix(GateType{kind(), angle}, angle);
  }
  std::size_t dim() const { return matrix(0.0).size() == 16 ? 4 : 2; }
};

TEST_P(GateTraitsRow, IsTheRowOfItsKind) {
  EXPECT_EQ(row().kind, kind());
  EXPECT_EQ(to_string(GateType{kind(), 0.5}).rfind(row().name, 0), 0u);
}

TEST_P(GateTraitsRow, ArityIsTheSizeOfTheMatrix) {
  EXPECT_EQ(row().arity, dim() == 4 ? 2 : 1);
  EXPECT_EQ(qubit_count(kind()), row().arity);
}

TEST_P(GateTraitsRow, DiagonalWhenEveryOffDiagonalEntryIsZero) {
  bool diagonal = true;
  for (const double angle : {0.3, 1.7, -2.2}) {
    const DenseMatrix m = matrix(angle);
    for (std::size_t r = 0; r < dim(); ++r) {
      for (std::size_t c = 0; c < dim(); ++c) {
        if (r != c && m[r * dim() + c] != std::complex<double>{}) diagonal = false;
      }
    }
  }
  EXPECT_EQ(row().diagonal, diagonal);
}

TEST_P(GateTraitsRow, ParametersWhenTheMatrixDependsOnTheAngle) {
  EXPECT_EQ(row().parameters, matrix(0.3) != matrix(1.1) ? 1 : 0);
  EXPECT_EQ(has_angle(kind()), row().parameters > 0);
}

// A rank that holds the other half of the target's values must send them when the matrix couples
// indices that differ in the target bit (a one-qubit kind's qubit; qubits[1] of a two-qubit kind,
// bit 1 of the 4x4 matrix's index).
TEST_P(GateTraitsRow, ExchangesOnAGlobalTargetWhenTheMatrixCouplesItsTwoValues) {
  const std::size_t target_bit = dim() == 4 ? 2 : 1;
  bool couples = false;
  const DenseMatrix m = matrix(0.7);
  for (std::size_t r = 0; r < dim(); ++r) {
    for (std::size_t c = 0; c < dim(); ++c) {
      if (((r ^ c) & target_bit) != 0 && m[r * dim() + c] != std::complex<double>{}) {
        couples = true;
      }
    }
  }
  EXPECT_EQ(row().exchanges_on_global, couples);
}

TEST_P(GateTraitsRow, SelfInverseWhenTwiceGivesBackEveryBit) {
  std::mt19937_64 rng(GetParam());
  const BraskState start = testing::random_unnormalised_state(3, rng);
  const std::vector<std::uint64_t> qubits{2, 0};
  const std::vector<double> params{0.9};
  BraskState twice = start.clone();
  twice.apply_gate(GateType{kind(), 0.4}, qubits, params);
  twice.apply_gate(GateType{kind(), 0.4}, qubits, params);
  EXPECT_EQ(row().self_inverse, testing::same_bits(twice, start));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, GateTraitsRow, ::testing::Range<std::size_t>(0, kGateKindCount),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(gate_name(static_cast<GateKind>(info.param)));
                         });

TEST(GateTraits, AValueThatIsNoKindHasNoRow) {
  const auto none = static_cast<GateKind>(kGateKindCount);
  EXPECT_EQ(gate_traits(none).name, nullptr);
  EXPECT_STREQ(gate_name(none), "?");
  EXPECT_STREQ(qasm_name(none), "?");
}

}  // namespace
}  // namespace zelt
