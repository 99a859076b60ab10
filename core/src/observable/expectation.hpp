#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/bits.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/core/util/parallel.hpp"

namespace zelt {

// A Pauli string reduced to masks. For row index i the partner is i ^ flip_mask and the phase is
// i^quarter_turns(i), quarter_turns(i) = base_quarter_turns + 2 parity(i & phase_mask) (mod 4):
// each Y adds 3 (-i) plus 2 when its bit is 1 (giving +i), each Z adds 2 when its bit is 1. Masks
// combine by XOR, so repeated factors follow the per-factor rule exactly.
struct PauliMasks {
  std::uint64_t flip_mask = 0;
  std::uint64_t phase_mask = 0;
  std::uint32_t base_quarter_turns = 0;
  bool flips_beyond_index = false;  // an X or Y on a qubit of 64 or more
};

inline PauliMasks masks_of(const PauliTerm& term) {
  PauliMasks m;
  for (const PauliFactor& f : term.ops) {
    const bool representable = f.qubit < 64;
    const std::uint64_t bit = representable ? bits::bit(f.qubit) : 0;
    switch (f.op) {
      case Pauli::I:
        break;
      case Pauli::X:
        m.flip_mask ^= bit;
        m.flips_beyond_index |= !representable;
        break;
      case Pauli::Y:
        m.flip_mask ^= bit;
        m.phase_mask ^= bit;
        m.base_quarter_turns += 3;
        m.flips_beyond_index |= !representable;
        break;
      case Pauli::Z:
        // A Z beyond bit 63 reads a bit that no row index has set: no effect.
        m.phase_mask ^= bit;
        break;
    }
  }
  m.base_quarter_turns &= 3u;
  return m;
}

// Throws the index error of the first row (i = 0) when the term's partner leaves the state.
inline void check_partner_in_state(const PauliMasks& m, std::uint64_t dimension) {
  if (m.flips_beyond_index) {
    throw_index_out_of_bounds(dimension, std::numeric_limits<std::uint64_t>::max());
  }
  if (m.flip_mask >= dimension) throw_index_out_of_bounds(dimension, m.flip_mask);
}

// Re(conj(a_i) phi a_j) for the phases phi = 1 (and, negated, -1), i and -i, each by its own
// formula: every evaluation path forms v_t(i) with these.
inline double value_for_phase_one(const Complex& ai, const Complex& aj) {
  return ai.re * aj.re + ai.im * aj.im;
}
inline double value_for_phase_i(const Complex& ai, const Complex& aj) {
  return ai.im * aj.re - ai.re * aj.im;
}
inline double value_for_phase_minus_i(const Complex& ai, const Complex& aj) {
  return ai.re * aj.im - ai.im * aj.re;
}

// v_t(i) = Re(conj(a_i) phi a_j) for phi = i^quarter_turns.
inline double row_value(const Complex& ai, const Complex& aj, std::uint32_t quarter_turns) {
  switch (quarter_turns) {
    case 0: return value_for_phase_one(ai, aj);
    case 1: return value_for_phase_i(ai, aj);
    case 2: return -value_for_phase_one(ai, aj);
    default: return value_for_phase_minus_i(ai, aj);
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
// kAmplitudeGrain rows). The grouped evaluation below must agree with it bit for bit.
template <class Policy>
double expectation_per_term(const PauliSum& sum, const BraskState& state) {
  const std::uint64_t dimension = state.dimension();
  const Complex* amps = state.amplitudes().data();
  const PauliTerm* terms = sum.terms.data();
  for (const PauliTerm& term : sum.terms) check_partner_in_state(masks_of(term), dimension);
  return Policy::tree_sum(
      0, sum.terms.size(), kTermGrain, [=](std::uint64_t tb, std::uint64_t te) {
        double energy = -0.0;
        for (std::uint64_t t = tb; t < te; ++t) {
          const PauliMasks m = masks_of(terms[t]);
          const double term_sum = Policy::tree_sum(
              0, dimension, kAmplitudeGrain, [&m, amps](std::uint64_t b, std::uint64_t e) {
                return term_sum_piece(m, amps, b, e);
              });
          energy += term_sum * terms[t].coefficient;
        }
        return energy;
      });
}

// The same energy computed with terms grouped by flip mask, so that one pass over a piece of the
// amplitudes serves every term of a group; each term keeps its own running sums, added in the same
// order as above, so the result is identical. `use_pool` spreads the work over the pool;
// `partial_budget` bounds the per-superleaf sums kept (in doubles) and so how the amplitude range
// is cut into work items, which never changes the result.
inline constexpr std::uint64_t kDefaultPartialBudget = std::uint64_t{1} << 20;
double grouped_expectation(const PauliSum& sum, const BraskState& state, bool use_pool,
                           std::uint64_t partial_budget = kDefaultPartialBudget);

template <class Policy>
double expectation_with(const PauliSum& sum, const BraskState& state) {
  return grouped_expectation(sum, state, std::is_same_v<Policy, PoolPolicy>);
}

}  // namespace zelt
