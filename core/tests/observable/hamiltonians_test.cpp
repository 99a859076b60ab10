// The built-in H2 and LiH tables, bit for bit, and the term list of a hand-built sum.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zelt/core/observable/pauli_sum.hpp"

namespace zelt {
namespace {

using F = PauliFactor;

// Pins the built-in Hamiltonians and the way a sum stores its terms. The table tests fetch a fresh
// sum, check its length and then compare it term by term through one helper, so order matters as
// much as content. The remaining tests cover independence between returned sums, storage without
// simplification, and the numeric values of the Pauli enumerators.
void expect_term(const PauliTerm& term, const std::vector<PauliFactor>& ops, double coefficient) {
  EXPECT_EQ(term.ops, ops);
  // Exact: the stored value must be the double nearest to the decimal literal.
  EXPECT_EQ(term.coefficient, coefficient);
}

TEST(BuiltInHamiltonians, H2TableExact) {
  const PauliSum h = h2_hamiltonian();
  // Must stop the test on a mismatch, because the indexing below would run past the end of a
  // shorter table.
  ASSERT_EQ(h.terms.size(), 6u);
  expect_term(h.terms[0], {}, -1.052373245772859);
  expect_term(h.terms[1], {F{0, Pauli::Z}}, 0.39793742484318045);
  expect_term(h.terms[2], {F{1, Pauli::Z}}, -0.39793742484318045);
  expect_term(h.terms[3], {F{0, Pauli::Z}, F{1, Pauli::Z}}, -0.01128010425623538);
  expect_term(h.terms[4], {F{0, Pauli::X}, F{1, Pauli::X}}, 0.18093119978423156);
  expect_term(h.terms[5], {F{0, Pauli::Y}, F{1, Pauli::Y}}, 0.18093119978423156);
}

TEST(BuiltInHamiltonians, LiHTableExact) {
  const PauliSum h = lih_hamiltonian();
  ASSERT_EQ(h.terms.size(), 9u);
  // An empty factor list is the identity, so this term shifts every energy by a constant. On
  // |0000> each Z gives 1 and the X/Y terms give 0: -7 + 0.1 + 0.1 + 0.2 + 0.2 - 0.1 - 0.1 = -6.6.
  expect_term(h.terms[0], {}, -7.0);
  expect_term(h.terms[1], {F{0, Pauli::Z}}, 0.1);
  expect_term(h.terms[2], {F{1, Pauli::Z}}, 0.1);
  expect_term(h.terms[3], {F{2, Pauli::Z}}, 0.2);
  expect_term(h.terms[4], {F{3, Pauli::Z}}, 0.2);
  expect_term(h.terms[5], {F{0, Pauli::X}, F{1, Pauli::X}, F{2, Pauli::Y}, F{3, Pauli::Y}}, 0.05);
  expect_term(h.terms[6], {F{0, Pauli::Y}, F{1, Pauli::Y}, F{2, Pauli::X}, F{3, Pauli::X}}, 0.05);
  expect_term(h.terms[7], {F{0, Pauli::Z}, F{1, Pauli::Z}}, -0.1);
  expect_term(h.terms[8], {F{2, Pauli::Z}, F{3, Pauli::Z}}, -0.1);
}

TEST(BuiltInHamiltonians, EachCallReturnsAnIndependentSum) {
  PauliSum a = h2_hamiltonian();
  const PauliSum b = h2_hamiltonian();
  a.terms[0].coefficient = 5.0;
  // Growing the factor list as well would expose sums that share their nested vectors.
  a.terms[1].ops.push_back(F{3, Pauli::X});
  EXPECT_EQ(b.terms[0].coefficient, -1.052373245772859);
  EXPECT_EQ(b.terms[1].ops, (std::vector<PauliFactor>{F{0, Pauli::Z}}));
  // A call made after the edits shows that they did not reach the source of the table either.
  EXPECT_EQ(h2_hamiltonian().terms[0].coefficient, -1.052373245772859);
}

TEST(PauliSumModel, AddTermKeepsEveryTermAndFactorAsGiven) {
  PauliSum s;
  EXPECT_TRUE(s.terms.empty());
  s.add_term({F{0, Pauli::Z}}, 0.5);
  s.add_term({F{0, Pauli::Z}}, 0.25);                 // not merged with the first
  s.add_term({F{0, Pauli::I}, F{1, Pauli::Z}}, 1.0);  // I kept, order kept
  s.add_term({}, -2.0);
  // As operators X times X is the identity, yet both factors must stay in the list.
  s.add_term({F{1, Pauli::X}, F{1, Pauli::X}}, 3.0);  // repeated qubit kept
  ASSERT_EQ(s.terms.size(), 5u);
  expect_term(s.terms[0], {F{0, Pauli::Z}}, 0.5);
  expect_term(s.terms[1], {F{0, Pauli::Z}}, 0.25);
  expect_term(s.terms[2], {F{0, Pauli::I}, F{1, Pauli::Z}}, 1.0);
  expect_term(s.terms[3], {}, -2.0);
  expect_term(s.terms[4], {F{1, Pauli::X}, F{1, Pauli::X}}, 3.0);
}

TEST(PauliSumModel, PauliValues) {
  EXPECT_EQ(static_cast<int>(Pauli::I), 0);
  EXPECT_EQ(static_cast<int>(Pauli::X), 1);
  EXPECT_EQ(static_cast<int>(Pauli::Y), 2);
  // Reordering the enumerators would break these values, which code using a Pauli as a number
  // relies on.
  EXPECT_EQ(static_cast<int>(Pauli::Z), 3);
  EXPECT_EQ(sizeof(Pauli), 1u);
}

}  // namespace
}  // namespace zelt
