#include "zelt/variational/hamiltonian.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "zelt/core/observable/pauli_masks.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/variational/generator.hpp"

namespace zelt::variational {

Hamiltonian::Hamiltonian(PauliSum sum) : sum_(std::move(sum)) {
  struct Term {
    std::uint64_t phase;
    double coefficient;
    bool imaginary;
  };
  std::vector<std::vector<Term>> groups;
  for (std::size_t t = 0; t < sum_.terms.size(); ++t) {
    const PauliTerm& term = sum_.terms[t];
    const std::string what = "Hamiltonian term " + std::to_string(t);
    if (!std::isfinite(term.coefficient)) {
      throw InvalidArgument(what + " has a coefficient that is not finite");
    }
    for (const PauliFactor& f : term.ops) {
      max_qubit_ = std::max(max_qubit_,
                            static_cast<std::int64_t>(std::min<std::uint64_t>(f.qubit, INT64_MAX)));
    }
    // The register check comes later, against the register the Hamiltonian is used with; here
    // only Hermiticity, on qubits that a state can have.
    if (max_qubit_ >= static_cast<std::int64_t>(kMaxQubits)) continue;
    (void)weighted_string_of(term, kMaxQubits, what);
    // The row phase as the energy reads it: i^turns, times -1 on rows of odd parity.
    const PauliMasks m = masks_of(term);
    const bool imaginary = (m.base_quarter_turns & 1u) != 0;
    const double sign = (m.base_quarter_turns == 2u || m.base_quarter_turns == 3u) ? -1.0 : 1.0;
    std::size_t g = 0;
    while (g < flips_.size() && flips_[g] != m.flip_mask) ++g;
    if (g == flips_.size()) {
      flips_.push_back(m.flip_mask);
      groups.emplace_back();
    }
    groups[g].push_back(Term{m.phase_mask, sign * term.coefficient, imaginary});
  }
  // Finite coefficients of one string can add up to an infinite one (two terms of 1e308), and
  // those of different strings to energies beyond the largest float: refused, as the energy and
  // its gradient would be NaN or infinite. The terms are kept as given; the sums only check.
  double bound = 0.0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Each string's coefficients added in the order given, its phase mask the key.
    std::map<std::uint64_t, double> merged;
    for (const Term& t : groups[g]) merged[t.phase] += t.coefficient;
    for (const auto& [phase, coefficient] : merged) {
      if (!std::isfinite(coefficient)) {
        throw InvalidArgument("the Hamiltonian's terms on the string " +
                              string_text(PauliString{flips_[g], phase, 0}) +
                              " add up to a coefficient that is not finite");
      }
      bound += std::abs(coefficient);
    }
  }
  if (!std::isfinite(bound)) {
    throw InvalidArgument(
        "the Hamiltonian's coefficients add up in magnitude to more than the largest float, so "
        "its energies can overflow to infinity or NaN; scale it down");
  }
  // Groups in increasing order of their flip masks, so that on a state spread over ranks (whose
  // global qubits are the top ones) the groups that need one partner rank's amplitudes come
  // together: one exchange per partner.
  std::vector<std::size_t> order(flips_.size());
  for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return flips_[a] < flips_[b]; });
  std::vector<std::uint64_t> sorted_flips;
  for (std::size_t g : order) sorted_flips.push_back(flips_[g]);
  flips_ = std::move(sorted_flips);
  for (std::size_t g : order) {
    const std::vector<Term>& group = groups[g];
    real_begin_.push_back(static_cast<std::uint32_t>(phase_masks_.size()));
    for (const Term& t : group) {
      if (t.imaginary) continue;
      phase_masks_.push_back(t.phase);
      coefficients_.push_back(t.coefficient);
    }
    imag_begin_.push_back(static_cast<std::uint32_t>(phase_masks_.size()));
    for (const Term& t : group) {
      if (!t.imaginary) continue;
      phase_masks_.push_back(t.phase);
      coefficients_.push_back(t.coefficient);
    }
  }
  real_begin_.push_back(static_cast<std::uint32_t>(phase_masks_.size()));
}

void Hamiltonian::require_fits(std::uint64_t num_qubits) const {
  if (max_qubit_ >= 0 && static_cast<std::uint64_t>(max_qubit_) >= num_qubits) {
    throw InvalidArgument("the Hamiltonian acts on qubit " + std::to_string(max_qubit_) +
                          ", but the register has " + std::to_string(num_qubits) +
                          " qubits (qubits 0 to " + std::to_string(num_qubits - 1) + ")");
  }
}

RowTerms Hamiltonian::row_terms() const {
  RowTerms r;
  r.flips = flips_.data();
  r.real_begin = real_begin_.data();
  r.imag_begin = imag_begin_.data();
  r.phase_masks = phase_masks_.data();
  r.coefficients = coefficients_.data();
  r.groups = static_cast<std::uint32_t>(flips_.size());
  return r;
}

}  // namespace zelt::variational
