#include "zelt/core/observable/pauli_sum.hpp"

#include <utility>

#include "zelt/core/observable/expectation.hpp"
#include "zelt/core/util/parallel.hpp"

namespace zelt {

void PauliSum::add_term(std::vector<PauliFactor> ops, double coefficient) {
  terms.push_back(PauliTerm{std::move(ops), coefficient});
}

double PauliSum::expectation_value(const BraskState& state) const {
  return expectation_with<PoolPolicy>(*this, state);
}

}  // namespace zelt
