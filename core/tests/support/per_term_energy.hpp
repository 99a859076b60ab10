#pragma once

#include <cstdint>

#include "util/parallel.hpp"
#include "zelt/core/observable/pauli_masks.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/brask_state.hpp"

// The energy by its definition, one term and one row at a time: the reference that the grouped
// evaluation must match bit for bit.
namespace zelt::testing {

// v_t(i) = Re(conj(a_i) phi a_j) for phi = i^quarter_turns.
inline double row_value(const Complex& ai, const Complex& aj, std::uint32_t quarter_turns) {
  switch (quarter_turns) {
    case 0:
      return value_for_phase_one(ai, aj);
    case 1:
      return value_for_phase_i(ai, aj);
    case 2:
      return -value_for_phase_one(ai, aj);
    default:
      return value_for_phase_minus_i(ai, aj);
  }
}

// The term sum S_t over rows [b, e), in index order from -0.0.
inline double term_sum_piece(const PauliMasks& m, const Complex* amps, std::uint64_t b,
                             std::uint64_t e) {
  double sum = -0.0;
  for (std::uint64_t i = b; i < e; ++i) {
    const std::uint32_t turns =
        (m.base_quarter_turns + 2u * static_cast<std::uint32_t>(bits::parity(i & m.phase_mask))) &
        3u;
    sum += row_value(amps[i], amps[i ^ m.flip_mask], turns);
  }
  return sum;
}

// The energy by its definition, one term at a time: a tree sum over terms (leaves of kTermGrain
// terms added in order) of coefficient * S_t, each S_t a tree sum over amplitudes (leaves of
// kAmplitudeGrain rows). The grouped evaluation must agree with it bit for bit.
template <class Policy>
double expectation_per_term(const PauliSum& sum, const BraskState& state) {
  const std::uint64_t dimension = state.dimension();
  const Complex* amps = state.amplitudes().data();
  const PauliTerm* terms = sum.terms.data();
  for (const PauliTerm& term : sum.terms) check_partner_in_state(masks_of(term), dimension);
  return Policy::tree_sum(0, sum.terms.size(), kTermGrain, [=](std::uint64_t tb, std::uint64_t te) {
    double energy = -0.0;
    for (std::uint64_t t = tb; t < te; ++t) {
      const PauliMasks m = masks_of(terms[t]);
      const double term_sum = Policy::tree_sum(
          0, dimension, kAmplitudeGrain,
          [&m, amps](std::uint64_t b, std::uint64_t e) { return term_sum_piece(m, amps, b, e); });
      energy += term_sum * terms[t].coefficient;
    }
    return energy;
  });
}

}  // namespace zelt::testing
