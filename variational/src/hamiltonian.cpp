#include "zelt/variational/hamiltonian.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "spin_sector.hpp"
#include "zelt/core/observable/pauli_masks.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/variational/generator.hpp"

namespace zelt::variational {

namespace {

// Whether the terms (phase masks and signed coefficients) of a group flipping `flip` vanish on
// every row whose partner has other spin counts: the terms with one phase mask outside the flip
// weigh a row by that mask's parity times a sum that depends on the row's flip bits alone, which
// must be zero for every flip pattern that moves a count.
bool group_conserves_spins(std::uint64_t flip, const std::uint64_t* masks,
                           const double* coefficients, std::uint32_t count) {
  if (flip == 0 || count == 0) return true;
  if (std::popcount(flip) > 16) return false;
  std::vector<bool> done(count, false);
  for (std::uint32_t a = 0; a < count; ++a) {
    if (done[a]) continue;
    const std::uint64_t outside = masks[a] & ~flip;
    // Every sub-pattern x of the flip whose partner x ^ flip moves a count.
    for (std::uint64_t x = 0;; x = (x - flip) & flip) {
      if (!parts::keeps_spins(flip, x)) {
        double sum = 0.0, scale = 0.0;
        for (std::uint32_t t = a; t < count; ++t) {
          if ((masks[t] & ~flip) != outside) continue;
          sum += (std::popcount(x & masks[t]) & 1) != 0 ? -coefficients[t] : coefficients[t];
          scale += std::fabs(coefficients[t]);
        }
        // Coefficients merged from several integrals cancel up to their rounding.
        if (std::fabs(sum) > 1e-12 * scale) return false;
      }
      if (x == flip) break;
    }
    for (std::uint32_t t = a; t < count; ++t) {
      if ((masks[t] & ~flip) == outside) done[t] = true;
    }
  }
  return true;
}

}  // namespace

Hamiltonian::Hamiltonian(PauliSum sum) : sum_(std::move(sum)) {
  static std::atomic<std::uint64_t> made{0};
  id_ = ++made;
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
  make_packed_tables();
  for (std::size_t g = 0; g < flips_.size() && conserves_spins_; ++g) {
    conserves_spins_ =
        group_conserves_spins(flips_[g], &phase_masks_[real_begin_[g]],
                              &coefficients_[real_begin_[g]], imag_begin_[g] - real_begin_[g]) &&
        group_conserves_spins(flips_[g], &phase_masks_[imag_begin_[g]],
                              &coefficients_[imag_begin_[g]], real_begin_[g + 1] - imag_begin_[g]);
  }
}

namespace {

// The bits of x at the set bits of mask, packed from the lowest up.
std::uint64_t bits_within(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t out = 0;
  for (std::uint64_t bit = 1; mask != 0; bit <<= 1, mask &= mask - 1) {
    if (x & mask & (~mask + 1)) out |= bit;
  }
  return out;
}

// Groups over more flip qubits than this have no weight table.
constexpr int kMaxTableFlips = 8;

}  // namespace

void Hamiltonian::make_packed_tables() {
  const std::size_t groups = flips_.size();
  flip_up_.resize(groups);
  flip_down_.resize(groups);
  outside_.assign(groups, 0);
  table_begin_.assign(groups + 1, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint64_t flip = flips_[g];
    flip_up_[g] = parts::even_bits_of(flip);
    flip_down_[g] = parts::even_bits_of(flip >> 1);
    table_begin_[g] = static_cast<std::uint32_t>(table_re_.size());
    const std::uint32_t first = real_begin_[g], mid = imag_begin_[g], last = real_begin_[g + 1];
    bool shared = std::popcount(flip) <= kMaxTableFlips && first < last;
    for (std::uint32_t t = first; t < last && shared; ++t) {
      shared = (phase_masks_[t] & ~flip) == (phase_masks_[first] & ~flip);
    }
    if (!shared) continue;
    outside_[g] = phase_masks_[first] & ~flip;
    const std::size_t size = std::size_t{1} << std::popcount(flip);
    table_re_.resize(table_re_.size() + size, 0.0);
    table_im_.resize(table_im_.size() + size, 0.0);
    const auto up_bits = static_cast<std::uint64_t>(std::popcount(flip_up_[g]));
    // Every pattern x of the flip's qubits: the sums of the row passes on a row whose outside
    // parity is even.
    for (std::uint64_t x = 0;; x = (x - flip) & flip) {
      const std::uint64_t index =
          bits_within(parts::even_bits_of(x), flip_up_[g]) |
          (bits_within(parts::even_bits_of(x >> 1), flip_down_[g]) << up_bits);
      double wr = 0.0, wi = 0.0;
      for (std::uint32_t t = first; t < mid; ++t) {
        const double c = coefficients_[t];
        wr += (std::popcount(x & phase_masks_[t]) & 1) != 0 ? -c : c;
      }
      for (std::uint32_t t = mid; t < last; ++t) {
        const double c = coefficients_[t];
        wi += (std::popcount(x & phase_masks_[t]) & 1) != 0 ? -c : c;
      }
      table_re_[table_begin_[g] + index] = wr;
      table_im_[table_begin_[g] + index] = wi;
      if (x == flip) break;
    }
  }
  // A group without a table adds no entry: its range ends where it begins.
  table_begin_[groups] = static_cast<std::uint32_t>(table_re_.size());
}

PackedRowTables Hamiltonian::packed_tables() const {
  return PackedRowTables{flip_up_.data(),     flip_down_.data(), outside_.data(),
                         table_begin_.data(), table_re_.data(),  table_im_.data()};
}

void Hamiltonian::require_fits(std::uint64_t num_qubits) const {
  if (max_qubit_ >= 0 && static_cast<std::uint64_t>(max_qubit_) >= num_qubits) {
    throw InvalidArgument("the Hamiltonian acts on qubit " + std::to_string(max_qubit_) +
                          ", but the register has " + std::to_string(num_qubits) +
                          " qubits (qubits 0 to " + std::to_string(num_qubits - 1) + ")");
  }
}

namespace {

// The weight that a group puts on row i, as a function of the row's bits inside the flips (s):
// sum_k a_k (-1)^popcount(s & q_k) over the group's terms with one phase pattern outside the flips.
struct Walsh {
  std::uint64_t inside;  // q_k, the phase bits inside the flips
  double re, im;         // a_k
};

bool vanishes_at(const std::vector<Walsh>& terms, std::uint64_t s, double tolerance) {
  double re = 0.0, im = 0.0;
  for (const Walsh& w : terms) {
    const double sign = (std::popcount(s & w.inside) & 1) ? -1.0 : 1.0;
    re += sign * w.re;
    im += sign * w.im;
  }
  return std::abs(re) <= tolerance && std::abs(im) <= tolerance;
}

// Whether the terms, all flipping `flips` and sharing their phase bits outside it, change the
// number of set bits: row i pairs with i ^ flips, which has as many set bits exactly when half of
// the flipped bits of i are set, so the weight must vanish on every other pattern s of those bits.
// The weight is a sum of distinct Walsh functions of s; when some flipped bit is in none of them,
// or the flips are odd, it vanishes on those patterns only if every a_k does.
bool changes_number(std::uint64_t flips, const std::vector<Walsh>& terms, double tolerance) {
  std::uint64_t used = 0;
  for (const Walsh& w : terms) {
    if (std::abs(w.re) > tolerance || std::abs(w.im) > tolerance) used |= w.inside;
  }
  const int width = std::popcount(flips);
  if ((width & 1) != 0 || used != flips) {
    return std::any_of(terms.begin(), terms.end(), [&](const Walsh& w) {
      return std::abs(w.re) > tolerance || std::abs(w.im) > tolerance;
    });
  }
  const auto kept = [&](std::uint64_t s) { return 2 * std::popcount(s) == width; };
  if (width <= 16) {
    // Every pattern: the subsets of the flips, s = (s - flips) & flips walking them all.
    std::uint64_t s = 0;
    do {
      if (!kept(s) && !vanishes_at(terms, s, tolerance)) return true;
      s = (s - flips) & flips;
    } while (s != 0);
    return false;
  }
  // Too many patterns to walk: a fixed pseudo-random sample of them (splitmix64), and the two of
  // all bits clear and all set.
  if (!vanishes_at(terms, 0, tolerance) || !vanishes_at(terms, flips, tolerance)) return true;
  std::uint64_t state = 0x9e3779b97f4a7c15ull ^ flips;
  for (int k = 0; k < (1 << 16); ++k) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    const std::uint64_t s = z & flips;
    if (!kept(s) && !vanishes_at(terms, s, tolerance)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> Hamiltonian::number_changing_flips() const {
  // Cancellation is judged against the largest coefficient: what remains of it after rounding in
  // the conversion from a fermionic operator is far below this.
  double largest = 0.0;
  for (double c : coefficients_) largest = std::max(largest, std::abs(c));
  const double tolerance = 1e-14 * largest;
  for (std::size_t g = 0; g < flips_.size(); ++g) {
    const std::uint64_t flips = flips_[g];
    if (flips == 0) continue;  // diagonal terms keep every basis state's count
    // The group's terms by their phase bits outside the flips (Walsh functions of the other bits
    // are independent, so each such part must keep the number by itself), merged by the bits
    // inside.
    std::map<std::uint64_t, std::map<std::uint64_t, Walsh>> parts;
    for (std::uint32_t k = real_begin_[g]; k < real_begin_[g + 1]; ++k) {
      const std::uint64_t inside = phase_masks_[k] & flips;
      auto& part = parts[phase_masks_[k] & ~flips];
      Walsh& w = part.try_emplace(inside, Walsh{inside, 0.0, 0.0}).first->second;
      (k >= imag_begin_[g] ? w.im : w.re) += coefficients_[k];
    }
    for (const auto& part : parts) {
      std::vector<Walsh> terms;
      for (const auto& entry : part.second) terms.push_back(entry.second);
      if (changes_number(flips, terms, tolerance)) return flips;
    }
  }
  return std::nullopt;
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
