/*
 * Appends terms in call order, moving each factor list into the sum.
 */
#include "zelt/core/observable/pauli_sum.hpp"

#include <utility>

namespace zelt {

void PauliSum::add_term(std::vector<PauliFactor> ops, double coefficient) {
  terms.push_back(PauliTerm{std::move(ops), coefficient});
}

}  // namespace zelt
