#include "zelt/variational/evaluator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "util/parallel.hpp"

namespace zelt::variational {
namespace {

// Runs body(b, e) over [0, count) as pieces, on the pool once `touched` amplitudes are worth it.
// Each index is handled once, by the same arithmetic wherever it runs.
template <class Body>
void for_pieces(std::uint64_t count, std::uint64_t touched, const Body& body) {
  with_policy_for(touched, kPoolKernelDimension,
                  [&](auto policy) { decltype(policy)::for_each(0, count, kKernelGrain, body); });
}

// The tree sum of leaf(b, e) over [0, count) with leaves of kAmplitudeGrain: its bits depend only
// on count, never on where the leaves ran.
template <class Leaf>
double tree_sum(std::uint64_t count, std::uint64_t touched, const Leaf& leaf) {
  return with_policy_for(touched, kPoolKernelDimension, [&](auto policy) {
    return decltype(policy)::tree_sum(0, count, kAmplitudeGrain, leaf);
  });
}

void require_same_register(const BraskState& a, const BraskState& b) {
  if (a.num_qubits() != b.num_qubits()) {
    throw InvalidArgument("the two states have different qubit counts");
  }
}

// The diagonal group's values d(index) = sum_j (bit j of index ? -c_j : c_j), in string order.
void diagonal_values(const DiagonalGroup& d, double* values) {
  const std::uint32_t size = 1u << d.count;
  for (std::uint32_t index = 0; index < size; ++index) {
    double v = 0.0;
    for (std::uint32_t j = 0; j < d.count; ++j) {
      v += (index >> j) & 1u ? -d.coefficients[j] : d.coefficients[j];
    }
    values[index] = v;
  }
}

// Families of one pair group rotated in one sweep over the state (a double excitation has one; a
// single string over k flip bits 2^(k-1)).
constexpr std::uint32_t kFamilyBatch = 16;

// Rows of a group's family per tile: every family of a batch runs over a tile's rows while they
// are in the core's caches (2^11 rows of a group over f flip bits span 2^(11+f) amplitudes).
constexpr std::uint64_t kFamilyTile = std::uint64_t{1} << 11;

// body(tb, te) over [b, e) in tiles of kFamilyTile rows, or once over all of it for one family.
template <class Body>
void for_tiles(std::uint64_t b, std::uint64_t e, std::uint32_t families, const Body& body) {
  if (families == 1) {
    body(b, e);
    return;
  }
  for (std::uint64_t tb = b; tb < e; tb += kFamilyTile) body(tb, std::min(e, tb + kFamilyTile));
}

// Sector rows per piece when H is applied to a sector: each row costs a pass over the groups.
constexpr std::uint64_t kSectorGrain = 256;

// H applied to a state goes on the pool from this many row-term products (about a millisecond on
// one core): below it, a fork and join (and waking the workers) costs more than it saves, more so
// on a busy machine.
constexpr std::uint64_t kPoolApplyWork = std::uint64_t{1} << 22;

// C(a, b) for a, b <= 64 at [a * 65 + b] (zero for b > a); C(64, 32) fits in 64 bits.
const std::uint64_t* binomials() {
  static const std::vector<std::uint64_t> table = [] {
    std::vector<std::uint64_t> t(65 * 65, 0);
    for (std::uint64_t a = 0; a <= 64; ++a) {
      t[a * 65] = 1;
      for (std::uint64_t b = 1; b <= a; ++b)
        t[a * 65 + b] = t[(a - 1) * 65 + b - 1] + t[(a - 1) * 65 + b];
    }
    return t;
  }();
  return table.data();
}

// A family group's rows in the sector of `bits` set bits of n qubits: the combinations of the
// bits that its flip leaves to the rows, with as many set bits as the sector has beyond the
// pattern's (half the flip's, for a group that keeps the number).
struct SectorRows {
  SectorRows(std::uint64_t flip, std::uint64_t n, std::uint64_t bits) {
    const std::uint64_t free = (n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1) & ~flip;
    const auto free_count = static_cast<std::uint32_t>(std::popcount(free));
    const auto pattern_bits = static_cast<std::uint64_t>(std::popcount(flip)) / 2;
    if (bits < pattern_bits || bits - pattern_bits > free_count) return;
    std::uint64_t rest = free;
    low[0] = 0;
    for (std::uint32_t r = 0; r < free_count; ++r) {
      positions[r] = rest & (~rest + 1);
      low[r + 1] = low[r] | positions[r];
      rest &= rest - 1;
    }
    walk = SectorWalk{free,      free_count, static_cast<std::uint32_t>(bits - pattern_bits),
                      positions, low,        binomials()};
    count = binomials()[free_count * 65 + walk.ones];
  }

  std::uint64_t positions[64] = {};
  std::uint64_t low[65] = {};
  SectorWalk walk;
  std::uint64_t count = 0;
};

}  // namespace

Evaluator::Evaluator(std::optional<Isa> isa)
    : passes_(&pass_kernels(isa.value_or(detected_isa()))) {}

BraskState& Evaluator::working(std::optional<BraskState>& slot, std::uint64_t num_qubits) {
  if (!slot || slot->num_qubits() != num_qubits) {
    slot.reset();
    slot.emplace(num_qubits);
  }
  return *slot;
}

void Evaluator::apply_generator(const Generator& g, double angle, BraskState& state) const {
  apply_in(g, angle, state, nullptr);
}

void Evaluator::apply_in(const Generator& g, double angle, BraskState& state,
                         const std::vector<std::uint64_t>* sector) const {
  const std::uint64_t n = state.num_qubits();
  if (g.max_qubit() >= static_cast<std::int64_t>(n)) {
    throw InvalidArgument("the generator acts on qubit " + std::to_string(g.max_qubit()) +
                          ", but the state has " + std::to_string(n) + " qubits");
  }
  Complex* amps = state.mutable_amplitudes().data();
  const PassKernels& k = *passes_;
  for (const PairGroup& group : g.pair_groups()) {
    const std::uint64_t rows = std::uint64_t{1} << (n - std::popcount(group.flip_mask));
    const std::optional<SectorRows> in =
        sector ? std::optional<SectorRows>(std::in_place, group.flip_mask, n, sector_bits_)
               : std::nullopt;
    // The families of a group pair disjoint rows, so each pair is rotated once, by its family's
    // rotation, in whatever order they run. They run piece by piece, every family of a batch over
    // the same rows of the piece before the next piece: a group whose flip bits lie within a
    // cache line then moves the state once, not once per family.
    for (std::uint32_t first = group.family_begin; first < group.family_end;
         first += kFamilyBatch) {
      const std::uint32_t count = std::min(kFamilyBatch, group.family_end - first);
      FamilyRotation rotations[kFamilyBatch];
      for (std::uint32_t f = 0; f < count; ++f) {
        const PairFamily& family = g.families()[first + f];
        const double phi = angle * family.magnitude;
        const double s = std::sin(phi) / family.magnitude;
        rotations[f] = FamilyRotation{group.flip_mask, group.outside_mask,   family.pattern,
                                      std::cos(phi),   s * family.weight_re, s * family.weight_im};
      }
      if (in) {
        for_pieces(in->count, 2 * in->count * count, [&](std::uint64_t b, std::uint64_t e) {
          for_tiles(b, e, count, [&](std::uint64_t tb, std::uint64_t te) {
            for (std::uint32_t f = 0; f < count; ++f)
              k.rotate_family_in(amps, rotations[f], in->walk, tb, te);
          });
        });
      } else {
        for_pieces(rows, 2 * rows * count, [&](std::uint64_t b, std::uint64_t e) {
          for_tiles(b, e, count, [&](std::uint64_t tb, std::uint64_t te) {
            for (std::uint32_t f = 0; f < count; ++f) k.rotate_family(amps, rotations[f], tb, te);
          });
        });
      }
    }
  }
  for (const WideString& wide : g.wide_strings()) {
    const double c = wide.string.coefficient;
    const double phi = angle * std::fabs(c);
    const WidePass pass{wide.string.string.flip_mask, wide.string.string.phase_mask,
                        wide.string.string.base_turns, std::cos(phi),
                        c < 0 ? -std::sin(phi) : std::sin(phi)};
    const std::uint64_t pairs = state.dimension() / 2;
    for_pieces(pairs, 2 * pairs,
               [&](std::uint64_t b, std::uint64_t e) { k.rotate_wide(amps, pass, b, e); });
  }
  for (const DiagonalGroup& d : g.diagonal_groups()) {
    double values[1u << DiagonalGroup::kMaxStrings];
    double cos_table[1u << DiagonalGroup::kMaxStrings];
    double sin_table[1u << DiagonalGroup::kMaxStrings];
    diagonal_values(d, values);
    for (std::uint32_t index = 0; index < (1u << d.count); ++index) {
      cos_table[index] = std::cos(angle * values[index]);
      sin_table[index] = std::sin(angle * values[index]);
    }
    const DiagonalPass pass{d.phase_masks, d.count, cos_table, sin_table, values};
    for_pieces(state.dimension(), state.dimension(),
               [&](std::uint64_t b, std::uint64_t e) { k.rotate_diagonal(amps, pass, b, e); });
  }
}

double Evaluator::generator_element(const Generator& g, const BraskState& bra,
                                    const BraskState& ket) const {
  return element_in(g, bra, ket, nullptr);
}

double Evaluator::element_in(const Generator& g, const BraskState& bra, const BraskState& ket,
                             const std::vector<std::uint64_t>* sector) const {
  require_same_register(bra, ket);
  const std::uint64_t n = ket.num_qubits();
  if (g.max_qubit() >= static_cast<std::int64_t>(n)) {
    throw InvalidArgument("the generator acts on qubit " + std::to_string(g.max_qubit()) +
                          ", but the state has " + std::to_string(n) + " qubits");
  }
  const Complex* l = bra.amplitudes().data();
  const Complex* r = ket.amplitudes().data();
  const PassKernels& k = *passes_;
  double total = -0.0;
  for (const PairGroup& group : g.pair_groups()) {
    const std::uint64_t rows = std::uint64_t{1} << (n - std::popcount(group.flip_mask));
    const std::optional<SectorRows> in =
        sector ? std::optional<SectorRows>(std::in_place, group.flip_mask, n, sector_bits_)
               : std::nullopt;
    for (std::uint32_t f = group.family_begin; f < group.family_end; ++f) {
      const PairFamily& family = g.families()[f];
      const FamilyWeight weight{group.flip_mask, group.outside_mask, family.pattern,
                                family.weight_re, family.weight_im};
      if (in) {
        total += tree_sum(in->count, 4 * in->count, [&](std::uint64_t b, std::uint64_t e) {
          return k.family_element_in(l, r, weight, in->walk, b, e);
        });
      } else {
        total += tree_sum(rows, 4 * rows, [&](std::uint64_t b, std::uint64_t e) {
          return k.family_element(l, r, weight, b, e);
        });
      }
    }
  }
  for (const WideString& wide : g.wide_strings()) {
    const WidePass pass{wide.string.string.flip_mask, wide.string.string.phase_mask,
                        wide.string.string.base_turns, 1.0, wide.string.coefficient};
    const std::uint64_t pairs = ket.dimension() / 2;
    total += tree_sum(pairs, 4 * pairs, [&](std::uint64_t b, std::uint64_t e) {
      return k.wide_element(l, r, pass, b, e);
    });
  }
  for (const DiagonalGroup& d : g.diagonal_groups()) {
    double values[1u << DiagonalGroup::kMaxStrings];
    diagonal_values(d, values);
    const DiagonalPass pass{d.phase_masks, d.count, nullptr, nullptr, values};
    total += tree_sum(ket.dimension(), 2 * ket.dimension(), [&](std::uint64_t b, std::uint64_t e) {
      return k.diagonal_element(l, r, pass, b, e);
    });
  }
  return total;
}

void Evaluator::apply_hamiltonian(const Hamiltonian& h, const BraskState& in,
                                  BraskState& out) const {
  require_same_register(in, out);
  h.require_fits(in.num_qubits());
  const RowTerms terms = h.row_terms();
  const Complex* from = in.amplitudes().data();
  Complex* to = out.mutable_amplitudes().data();
  const std::uint64_t rows = in.dimension();
  with_policy_for(rows * (h.num_terms() + 1), kPoolApplyWork, [&](auto policy) {
    decltype(policy)::for_each(0, rows, kKernelGrain, [&](std::uint64_t b, std::uint64_t e) {
      passes_->apply_rows(terms, from, to, b, e);
    });
  });
}

void Evaluator::apply_hamiltonian_rows(const Hamiltonian& h, std::span<const Complex> in,
                                       std::span<const std::uint64_t> rows,
                                       std::span<Complex> out) const {
  if (!std::has_single_bit(in.size())) {
    throw InvalidArgument("the state must have a power of two amplitudes");
  }
  const std::uint64_t n = static_cast<std::uint64_t>(std::countr_zero(in.size()));
  require_register(n);
  h.require_fits(n);
  if (rows.size() != out.size()) {
    throw InvalidArgument("rows and out must have the same length");
  }
  for (std::uint64_t r : rows) {
    if (r >= in.size()) throw InvalidArgument("a row index lies outside the state");
  }
  const RowTerms terms = h.row_terms();
  with_policy_for(rows.size() * (h.num_terms() + 1), kPoolApplyWork, [&](auto policy) {
    decltype(policy)::for_each(0, rows.size(), kKernelGrain, [&](std::uint64_t b, std::uint64_t e) {
      passes_->apply_listed_rows(terms, in.data(), rows.data(), out.data(), b, e);
    });
  });
}

double Evaluator::real_inner(const BraskState& a, const BraskState& b) const {
  require_same_register(a, b);
  const Complex* x = a.amplitudes().data();
  const Complex* y = b.amplitudes().data();
  return tree_sum(a.dimension(), 2 * a.dimension(), [&](std::uint64_t begin, std::uint64_t end) {
    return passes_->real_inner(x, y, begin, end);
  });
}

double Evaluator::energy_with(const Hamiltonian& h, const BraskState& psi, BraskState& lambda,
                              const std::vector<std::uint64_t>* rows) {
  if (rows == nullptr) {
    apply_hamiltonian(h, psi, lambda);
    return real_inner(psi, lambda);
  }
  require_same_register(psi, lambda);
  h.require_fits(psi.num_qubits());
  Complex* to = lambda.mutable_amplitudes().data();
  const Complex* from = psi.amplitudes().data();
  for_pieces(lambda.dimension(), lambda.dimension(), [&](std::uint64_t b, std::uint64_t e) {
    std::fill(to + b, to + e, Complex{0.0, 0.0});
  });
  const RowTerms terms = h.row_terms();
  const std::uint64_t* r = rows->data();
  with_policy_for(rows->size() * (h.num_terms() + 1), kPoolApplyWork, [&](auto policy) {
    decltype(policy)::for_each(0, rows->size(), kSectorGrain,
                               [&](std::uint64_t b, std::uint64_t e) {
                                 passes_->apply_rows_at(terms, from, r, to, b, e);
                               });
  });
  return tree_sum(rows->size(), 2 * rows->size(), [&](std::uint64_t b, std::uint64_t e) {
    return passes_->real_inner_at(from, to, r, b, e);
  });
}

const std::vector<std::uint64_t>& Evaluator::sector_rows(std::uint64_t n, std::uint64_t k) {
  if (sector_.empty() || sector_qubits_ != n || sector_bits_ != k) {
    sector_.clear();
    const std::uint64_t dimension = std::uint64_t{1} << n;
    for (std::uint64_t i = 0; i < dimension; ++i) {
      if (static_cast<std::uint64_t>(std::popcount(i)) == k) sector_.push_back(i);
    }
    sector_qubits_ = n;
    sector_bits_ = k;
  }
  return sector_;
}

const std::vector<std::uint64_t>* Evaluator::sector_of(const Ansatz& ansatz,
                                                       std::span<const Generator* const> pool) {
  for (const Generator& g : ansatz.generators()) {
    if (!g.conserves_number()) return nullptr;
  }
  for (const Generator* g : pool) {
    if (!g->conserves_number()) return nullptr;
  }
  // Below 2^10 amplitudes the whole state costs no more than the sector's list.
  if (ansatz.num_qubits() < 10) return nullptr;
  return &sector_rows(ansatz.num_qubits(),
                      static_cast<std::uint64_t>(std::popcount(ansatz.start())));
}

void Evaluator::prepare(const Ansatz& ansatz, std::span<const double> theta,
                        BraskState& state) const {
  prepare_in(ansatz, theta, state, nullptr);
}

void Evaluator::prepare_in(const Ansatz& ansatz, std::span<const double> theta, BraskState& state,
                           const std::vector<std::uint64_t>* sector) const {
  ansatz.require_parameters(theta.data(), theta.size());
  if (state.num_qubits() != ansatz.num_qubits()) {
    throw InvalidArgument("the state and the ansatz have different qubit counts");
  }
  state.set_computational_basis(ansatz.start());
  for (const AnsatzGate& gate : ansatz.gates()) {
    apply_in(ansatz.generators()[gate.generator], gate.multiplier * theta[gate.parameter], state,
             sector);
  }
}

double Evaluator::energy(const Ansatz& ansatz, const Hamiltonian& h,
                         std::span<const double> theta) {
  h.require_fits(ansatz.num_qubits());
  ansatz.require_parameters(theta.data(), theta.size());
  BraskState& psi = working(psi_, ansatz.num_qubits());
  BraskState& lambda = working(lambda_, ansatz.num_qubits());
  const std::vector<std::uint64_t>* sector = sector_of(ansatz);
  prepare_in(ansatz, theta, psi, sector);
  return energy_with(h, psi, lambda, sector);
}

double Evaluator::energy_and_gradient(const Ansatz& ansatz, const Hamiltonian& h,
                                      std::span<const double> theta, std::span<double> gradient) {
  h.require_fits(ansatz.num_qubits());
  ansatz.require_parameters(theta.data(), theta.size());
  if (gradient.size() != ansatz.num_parameters()) {
    throw InvalidArgument("the gradient needs one entry per parameter");
  }
  BraskState& psi = working(psi_, ansatz.num_qubits());
  BraskState& lambda = working(lambda_, ansatz.num_qubits());
  const std::vector<std::uint64_t>* sector = sector_of(ansatz);
  prepare_in(ansatz, theta, psi, sector);
  const double e = energy_with(h, psi, lambda, sector);
  for (double& g : gradient) g = 0.0;
  // Walking back from the last gate: psi holds the state after gate k, lambda the adjoint state
  // U_{k+1}^dagger ... U_N^dagger H psi_N; dE/d(angle_k) = 2 Im <lambda|G_k|psi>.
  const auto& gates = ansatz.gates();
  for (std::size_t k = gates.size(); k-- > 0;) {
    const AnsatzGate& gate = gates[k];
    const Generator& g = ansatz.generators()[gate.generator];
    const double element = element_in(g, lambda, psi, sector);
    gradient[gate.parameter] += gate.multiplier * (2.0 * element);
    if (k == 0) break;
    const double angle = gate.multiplier * theta[gate.parameter];
    apply_in(g, -angle, psi, sector);
    apply_in(g, -angle, lambda, sector);
  }
  return e;
}

void Evaluator::pool_gradients(const Ansatz& ansatz, const Hamiltonian& h,
                               std::span<const double> theta,
                               std::span<const Generator* const> pool, std::span<double> out) {
  h.require_fits(ansatz.num_qubits());
  ansatz.require_parameters(theta.data(), theta.size());
  if (out.size() != pool.size()) {
    throw InvalidArgument("the pool gradients need one entry per generator");
  }
  for (std::size_t k = 0; k < pool.size(); ++k) {
    if (pool[k]->max_qubit() >= static_cast<std::int64_t>(ansatz.num_qubits())) {
      throw InvalidArgument("pool generator " + std::to_string(k) + " acts on qubit " +
                            std::to_string(pool[k]->max_qubit()) + ", but the register has " +
                            std::to_string(ansatz.num_qubits()) + " qubits");
    }
  }
  BraskState& psi = working(psi_, ansatz.num_qubits());
  BraskState& lambda = working(lambda_, ansatz.num_qubits());
  const std::vector<std::uint64_t>* sector = sector_of(ansatz, pool);
  prepare_in(ansatz, theta, psi, sector);
  (void)energy_with(h, psi, lambda, sector);
  for (std::size_t k = 0; k < pool.size(); ++k) {
    out[k] = 2.0 * element_in(*pool[k], lambda, psi, sector);
  }
}

const BraskState& Evaluator::state(const Ansatz& ansatz, std::span<const double> theta) {
  BraskState& psi = working(psi_, ansatz.num_qubits());
  prepare_in(ansatz, theta, psi, sector_of(ansatz));
  return psi;
}

}  // namespace zelt::variational
