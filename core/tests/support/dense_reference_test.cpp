// Checks of the dense reference model itself, against hand-derived values, so that the kernel and
// measure tests built on it compare with something trustworthy.

#include "support/dense_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "zelt/core/observable/pauli_sum.hpp"

namespace zelt {
namespace {

using testing::cplx;
using testing::DenseVector;
using F = PauliFactor;

TEST(DenseReference, PauliMatrixUsesQubitZeroAsLowBit) {
  PauliSum s;
  s.add_term({F{0, Pauli::X}}, 1.0);
  const auto m = testing::dense_pauli_matrix(s, 2);
  // X0 maps index 0 <-> 1 and 2 <-> 3.
  EXPECT_EQ(m[0 * 4 + 1], cplx(1.0, 0.0));
  EXPECT_EQ(m[2 * 4 + 3], cplx(1.0, 0.0));
  EXPECT_EQ(m[0 * 4 + 2], cplx(0.0, 0.0));

  PauliSum y;
  y.add_term({F{1, Pauli::Y}}, 1.0);
  const auto my = testing::dense_pauli_matrix(y, 2);
  // Y1 |00> = i |10> (index 2): column 0, row 2 holds +i.
  EXPECT_EQ(my[2 * 4 + 0], cplx(0.0, 1.0));
  EXPECT_EQ(my[0 * 4 + 2], cplx(0.0, -1.0));
}

TEST(DenseReference, H2GroundEnergyMatchesClosedForm) {
  // H2 in the basis |q1 q0>: diagonal from the Z terms, X0X1 + Y0Y1 = 2 (|01><10| + h.c.).
  const double c1 = -1.052373245772859, c2 = 0.39793742484318045, c3 = -0.39793742484318045,
               c4 = -0.01128010425623538, c5 = 0.18093119978423156;
  const double d00 = c1 + c2 + c3 + c4, d11 = c1 - c2 - c3 + c4;
  const double d01 = c1 - c2 + c3 - c4, d10 = c1 + c2 - c3 - c4;
  const double mean = 0.5 * (d01 + d10), half = 0.5 * (d01 - d10);
  const double low = mean - std::sqrt(half * half + 4.0 * c5 * c5);
  const double expected = std::min({d00, d11, low});
  EXPECT_NEAR(testing::ground_energy(h2_hamiltonian(), 2), expected, 1e-12);
}

TEST(DenseReference, EigenvaluesOfComplexHermitianMatrix) {
  // Y0 has eigenvalues -1 and +1; 0.5 Y0 + 0.5 Z0 has +-1/sqrt(2).
  PauliSum s;
  s.add_term({F{0, Pauli::Y}}, 0.5);
  s.add_term({F{0, Pauli::Z}}, 0.5);
  const auto ev = testing::eigenvalues(s, 1);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NEAR(ev[0], -std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(ev[1], std::sqrt(0.5), 1e-12);
}

TEST(DenseReference, MatrixAndIndexRoutesAgree) {
  const DenseVector psi = testing::random_state(5, 11);
  PauliTerm t{{F{3, Pauli::Y}, F{0, Pauli::X}, F{4, Pauli::Z}, F{1, Pauli::Y}}, 1.0};
  const DenseVector a = testing::mat_vec(testing::dense_term_matrix(t, 5), psi);
  const DenseVector b = testing::pauli_term_apply(t, psi, 5);
  EXPECT_LT(testing::max_abs_diff(a, b), 1e-15);

  for (GateType g : {GateType::SX(), GateType::RY(0.4), GateType::CX(), GateType::SWAP()}) {
    const std::vector<std::uint64_t> q = {3, 1};
    EXPECT_LT(testing::max_abs_diff(testing::gate_matrix_apply(psi, 5, g, q, {}),
                                    testing::gate_local_apply(psi, 5, g, q, {})),
              1e-15);
  }
}

TEST(DenseReference, RandomStateIsNormalisedAndReproducible) {
  const DenseVector a = testing::random_state(4, 3), b = testing::random_state(4, 3);
  const DenseVector c = testing::random_state(4, 4);
  double n2 = 0.0;
  for (const cplx& x : a) n2 += std::norm(x);
  EXPECT_NEAR(n2, 1.0, 1e-14);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace zelt
