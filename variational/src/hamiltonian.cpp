#include "zelt/variational/hamiltonian.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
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
