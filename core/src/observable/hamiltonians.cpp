/*
 * Builds two fixed Hamiltonians from literal tables, one row per weighted Pauli product, in the
 * row order written.
 */
#include <initializer_list>

#include "zelt/core/observable/pauli_sum.hpp"

namespace zelt {
namespace {

struct TableTerm {
  std::initializer_list<PauliFactor> ops;
  double coefficient;
};

// The rows only view their factors, so each list is copied into a vector the sum owns.
PauliSum from_table(std::initializer_list<TableTerm> table) {
  PauliSum sum;
  sum.terms.reserve(table.size());
  for (const TableTerm& row : table)
    sum.add_term(std::vector<PauliFactor>(row.ops), row.coefficient);
  return sum;
}

constexpr Pauli X = Pauli::X;
constexpr Pauli Y = Pauli::Y;
constexpr Pauli Z = Pauli::Z;

}  // namespace

PauliSum h2_hamiltonian() {
  return from_table({
      {{}, -1.052373245772859},
      {{{0, Z}}, 0.39793742484318045},
      {{{1, Z}}, -0.39793742484318045},
      {{{0, Z}, {1, Z}}, -0.01128010425623538},
      {{{0, X}, {1, X}}, 0.18093119978423156},
      {{{0, Y}, {1, Y}}, 0.18093119978423156},
  });
}

PauliSum lih_hamiltonian() {
  return from_table({
      {{}, -7.0},
      {{{0, Z}}, 0.1},
      {{{1, Z}}, 0.1},
      {{{2, Z}}, 0.2},
      {{{3, Z}}, 0.2},
      {{{0, X}, {1, X}, {2, Y}, {3, Y}}, 0.05},
      {{{0, Y}, {1, Y}, {2, X}, {3, X}}, 0.05},
      {{{0, Z}, {1, Z}}, -0.1},
      {{{2, Z}, {3, Z}}, -0.1},
  });
}

}  // namespace zelt
