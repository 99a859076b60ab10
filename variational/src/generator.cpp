#include "zelt/variational/generator.hpp"

#include <bit>
#include <cmath>

#include "magnitude.hpp"
#include "spin_sector.hpp"
#include "zelt/core/observable/pauli_masks.hpp"
#include "zelt/core/util/bits.hpp"

namespace zelt::variational {
namespace {

// i^turns as (re, im).
void quarter_turn(std::uint32_t turns, double& re, double& im) {
  static constexpr double kRe[4] = {1.0, 0.0, -1.0, 0.0};
  static constexpr double kIm[4] = {0.0, 1.0, 0.0, -1.0};
  re = kRe[turns & 3u];
  im = kIm[turns & 3u];
}

std::int64_t highest_qubit(const PauliString& s) {
  const std::uint64_t used = s.flip_mask | s.phase_mask;
  // -1 stands for the identity, which touches no qubit; masks 0b101 give 63 - 61 = 2.
  return used == 0 ? -1 : 63 - std::countl_zero(used);
}

}  // namespace

WeightedString weighted_string_of(const PauliTerm& term, std::uint64_t num_qubits,
                                  const std::string& what) {
  for (const PauliFactor& f : term.ops) {
    if (f.qubit >= num_qubits) {
      throw InvalidArgument(what + " acts on qubit " + std::to_string(f.qubit) +
                            ", but the register has " + std::to_string(num_qubits) + " qubits");
    }
  }
  // The energy's reading of a term's factors, so that a term means the same operator here as in
  // the energy: repeated factors combine by XOR of their masks, each Y adding three quarter turns.
  const PauliMasks m = masks_of(term);
  // A Hermitian string has <i|P|j> = conj(<j|P|i>), which holds exactly when its quarter turns
  // have the parity of its Y count (popcount(flip & phase)). The canonical string of these masks
  // has 3 * that count; two turns more is the same string negated.
  const std::uint32_t canonical =
      (3u * static_cast<std::uint32_t>(std::popcount(m.flip_mask & m.phase_mask))) & 3u;
  double sign = 1.0;
  // A lone Y has canonical 3: turns of 3 keep the sign, 1 negates it, and 0 or 2 are rejected.
  if (m.base_quarter_turns == canonical) {
    sign = 1.0;
  } else if (m.base_quarter_turns == ((canonical + 2u) & 3u)) {
    sign = -1.0;
  } else {
    throw InvalidArgument(what +
                          " is not Hermitian: its factors multiply to i or -i times a "
                          "Pauli string; name each qubit once");
  }
  WeightedString w;
  // The sign moves into the coefficient, so the masks alone identify a string; the merging in
  // Generator relies on this.
  w.string = PauliString{m.flip_mask, m.phase_mask, canonical};
  w.coefficient = sign * term.coefficient;
  return w;
}

// Each qubit where the two strings anticommute adds an odd count, so an even total means they
// commute. X0 X1 against Z0 Z1 gives 2 + 0, which commutes; X0 against Z0 gives 1, which does not.
bool strings_commute(const PauliString& a, const PauliString& b) {
  return ((std::popcount(a.flip_mask & b.phase_mask) + std::popcount(a.phase_mask & b.flip_mask)) &
          1) == 0;
}

std::string string_text(const PauliString& s) {
  std::string text;
  const std::uint64_t used = s.flip_mask | s.phase_mask;
  for (std::uint64_t q = 0; q < 64; ++q) {
    const std::uint64_t bit = bits::bit(q);
    if (!(used & bit)) continue;
    const bool x = s.flip_mask & bit, z = s.phase_mask & bit;
    if (!text.empty()) text += ' ';
    text += x && z ? 'Y' : (x ? 'X' : 'Z');
    text += std::to_string(q);
  }
  return text;
}

Generator::Generator(const PauliSum& terms, std::uint64_t num_qubits) {
  for (std::size_t t = 0; t < terms.terms.size(); ++t) {
    const WeightedString w =
        weighted_string_of(terms.terms[t], num_qubits, "term " + std::to_string(t));
    if (!std::isfinite(w.coefficient)) {
      throw InvalidArgument("term " + std::to_string(t) + " has a coefficient that is not finite");
    }
    bool merged = false;
    for (WeightedString& s : strings_) {
      if (s.string.flip_mask == w.string.flip_mask && s.string.phase_mask == w.string.phase_mask) {
        s.coefficient += w.coefficient;
        merged = true;
        break;
      }
    }
    if (!merged) strings_.push_back(w);
  }
  // Finite coefficients can add up to an infinite one (two of 1e308): every angle would then give
  // NaN amplitudes.
  for (const WeightedString& s : strings_) {
    if (!std::isfinite(s.coefficient)) {
      throw InvalidArgument("the coefficients of the string " + string_text(s.string) +
                            " add up to a value that is not finite");
    }
  }
  std::erase_if(strings_, [](const WeightedString& s) { return s.coefficient == 0.0; });
  if (strings_.empty()) {
    throw InvalidArgument(
        "the generator is zero: give at least one Pauli string with a nonzero "
        "coefficient");
  }
  for (std::size_t a = 0; a < strings_.size(); ++a) {
    for (std::size_t b = a + 1; b < strings_.size(); ++b) {
      if (!strings_commute(strings_[a].string, strings_[b].string)) {
        throw InvalidArgument("the generator's strings " + string_text(strings_[a].string) +
                              " and " + string_text(strings_[b].string) +
                              " do not commute; exp(-i theta G) is applied as one gate only for "
                              "commuting strings");
      }
    }
  }
  for (const WeightedString& s : strings_) {
    max_qubit_ = std::max(max_qubit_, highest_qubit(s.string));
  }

  // Pair groups: strings that flip the same qubits and share their phase qubits outside them, in
  // order of first appearance.
  struct Pending {
    std::uint64_t flip, outside;
    std::vector<std::size_t> members;
  };
  std::vector<Pending> pending;
  for (std::size_t j = 0; j < strings_.size(); ++j) {
    const PauliString& s = strings_[j].string;
    if (s.flip_mask == 0) continue;
    if (static_cast<unsigned>(std::popcount(s.flip_mask)) > kMaxFamilyBits) {
      wide_.push_back(WideString{strings_[j]});
      continue;
    }
    const std::uint64_t outside = s.phase_mask & ~s.flip_mask;
    bool found = false;
    for (Pending& p : pending) {
      if (p.flip == s.flip_mask && p.outside == outside) {
        p.members.push_back(j);
        found = true;
        break;
      }
    }
    if (!found) pending.push_back(Pending{s.flip_mask, outside, {j}});
  }
  for (const Pending& p : pending) {
    PairGroup group;
    group.flip_mask = p.flip;
    group.outside_mask = p.outside;
    group.family_begin = static_cast<std::uint32_t>(families_.size());
    // Representative patterns: the sub-masks of the flip mask without its highest bit, ascending.
    const std::uint64_t top = std::bit_floor(p.flip);
    const std::uint64_t low = p.flip & ~top;
    std::uint64_t pattern = 0;
    while (true) {
      double re = 0.0, im = 0.0;
      for (std::size_t j : p.members) {
        const PauliString& s = strings_[j].string;
        const std::uint32_t turns =
            s.base_turns + 2u * static_cast<std::uint32_t>(bits::parity(pattern & s.phase_mask));
        double pr, pi;
        quarter_turn(turns, pr, pi);
        re += strings_[j].coefficient * pr;
        im += strings_[j].coefficient * pi;
      }
      const double magnitude = variational::magnitude(re, im);
      if (magnitude != 0.0) {
        families_.push_back(PairFamily{pattern, re, im, magnitude});
        if (2 * std::popcount(pattern) != std::popcount(p.flip)) conserves_number_ = false;
        if (!parts::keeps_spins(p.flip, pattern)) conserves_spins_ = false;
      }
      if (pattern == low) break;
      pattern = (pattern - low) & low;  // next sub-mask of low, ascending
    }
    group.family_end = static_cast<std::uint32_t>(families_.size());
    if (group.family_end > group.family_begin) pair_groups_.push_back(group);
  }

  if (!wide_.empty()) conserves_number_ = conserves_spins_ = false;

  DiagonalGroup current;
  for (const WeightedString& s : strings_) {
    if (s.string.flip_mask != 0) continue;
    if (current.count == DiagonalGroup::kMaxStrings) {
      diagonal_.push_back(current);
      current = DiagonalGroup{};
    }
    current.phase_masks[current.count] = s.string.phase_mask;
    current.coefficients[current.count] = s.coefficient;
    ++current.count;
  }
  if (current.count > 0) diagonal_.push_back(current);
}

}  // namespace zelt::variational
