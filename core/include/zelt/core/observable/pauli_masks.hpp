#pragma once

#include <cstdint>
#include <limits>

#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/complex.hpp"
#include "zelt/core/util/bits.hpp"
#include "zelt/core/util/error.hpp"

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

  friend bool operator==(const PauliMasks&, const PauliMasks&) = default;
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

// The masks with the phase bits of qubits the state lacks dropped. Such a bit is 0 in every row
// index, so a Z there (or the phase half of an X and a Y there, whose flips cancel) has no effect;
// the evaluations then see only bits of the state.
inline PauliMasks phases_within_state(PauliMasks m, std::uint64_t dimension) {
  m.phase_mask &= dimension - 1;
  return m;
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

}  // namespace zelt
