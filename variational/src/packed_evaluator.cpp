// The packed sector layout of the local evaluator: the layout choice, the admission of its memory,
// the sector's view of the walk over a generator's parts (walk.hpp), and the walk of H's groups
// over the sector's rows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <string>

#include "evaluation_parts.hpp"
#include "packed_steps.hpp"
#include "util/parallel.hpp"
#include "util/pool.hpp"
#include "walk.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/core/util/memory_limits.hpp"
#include "zelt/variational/evaluator.hpp"

namespace zelt::variational {
namespace {

using namespace parts;

// a * b, or the largest value when it does not fit.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? ~std::uint64_t{0} : a + b;
}

// Refuses with OutOfMemory, naming `what`, unless `bytes` of fresh blocks (and what writing them
// takes beside: the start's page, the pool's threads and the huge pages they fault, the page
// tables) fit the memory available; then sizes the pool with room left for them. The admission of
// the `zelt` search.
void admit(std::uint64_t bytes, std::uint64_t dimension, const std::string& what) {
  const std::uint64_t threads = expected_pool_concurrency();
  const std::uint64_t faulting =
      std::min<std::uint64_t>(threads, std::max<std::uint64_t>(1, dimension / kCopyGrain));
  ensure_memory_for(saturating_sum(bytes, working_margin_bytes(bytes, threads, faulting)), what);
  prepare_pool(bytes);
}

// The up-string walk of a family over the packed sector: the spin masks compressed, and the walks
// of its up and down strings (null counts when the family has no row in the sector).
struct FamilyWalk {
  FamilyWalk(const SectorShape& shape, const PairGroup& group, const PairFamily& family)
      : up(low_mask(shape.up_orbitals) & ~even_bits_of(group.flip_mask),
           static_cast<std::int64_t>(shape.up_electrons) -
               std::popcount(even_bits_of(family.pattern))),
        down(low_mask(shape.down_orbitals) & ~even_bits_of(group.flip_mask >> 1),
             static_cast<std::int64_t>(shape.down_electrons) -
                 std::popcount(even_bits_of(family.pattern >> 1))) {
    p.flip_up = even_bits_of(group.flip_mask);
    p.flip_down = even_bits_of(group.flip_mask >> 1);
    p.pattern_up = even_bits_of(family.pattern);
    p.pattern_down = even_bits_of(family.pattern >> 1);
    p.outside_up = even_bits_of(group.outside_mask);
    p.outside_down = even_bits_of(group.outside_mask >> 1);
    p.up = up.walk;
    p.down = down.walk;
    p.down_count = down.count;
    // The down strings of one up string: every one when the family flips no down qubit.
    rows_per_up = p.flip_down == 0 ? shape.num_down : down.count;
  }

  bool empty() const { return up.count == 0 || rows_per_up == 0; }

  SectorRows up;
  SectorRows down;
  PackedFamily p;
  std::uint64_t rows_per_up = 0;
};

// Up strings per piece of a loop whose up strings each carry `per_up` rows of `grain`.
std::uint64_t up_grain(std::uint64_t grain, std::uint64_t per_up) {
  return std::max<std::uint64_t>(1, grain / std::max<std::uint64_t>(1, per_up));
}

// H's packed product goes on the pool from this many row-term products: it makes them about 2.5
// times as fast as the row passes of kPoolApplyWork (N2 of 16 qubits, 3.7 M of them, in 0.4 ms on
// one core), so that its threshold at a quarter of theirs is about 0.1 ms of work.
constexpr std::uint64_t kPoolPackedApplyWork = kPoolApplyWork / 4;

// Up strings per piece of H's packed product at most.
constexpr std::uint64_t kApplyUpGrain = 256;

template <class Body>
void for_up_pieces(std::uint64_t count, std::uint64_t grain, std::uint64_t touched,
                   const Body& body) {
  with_policy_for(touched, kPoolKernelDimension,
                  [&](auto policy) { decltype(policy)::for_each(0, count, grain, body); });
}

template <class Leaf>
double up_tree_sum(std::uint64_t count, std::uint64_t grain, std::uint64_t touched,
                   const Leaf& leaf) {
  return with_policy_for(touched, kPoolKernelDimension, [&](auto policy) {
    return decltype(policy)::tree_sum(0, count, grain, leaf);
  });
}

// The packed sector as the walks see it (walk.hpp): each family's rows by its FamilyWalk over the
// up strings, each diagonal group's over every row, and each part's sum one tree over the up
// strings, added to the total on the spot. A packed state keeps both spin counts, so no flip
// reaches above it and no string of its generators is wide.
struct PackedView {
  PackedView(const PassKernels& k, const SpinSector& s)
      : kernels(k),
        block(walk::Block::whole(s.shape.num_qubits, false, 0)),
        sector(s),
        space(s.space()) {}

  const PassKernels& kernels;
  walk::Block block;
  const SpinSector& sector;
  PackedSpace space;
  double sum = -0.0;

  const Complex* partner(const Complex*, std::uint64_t, walk::Partner) { return nullptr; }
  void begin_sums() { sum = -0.0; }
  void add_nothing() {}
  double total() const { return sum; }

  void rotate_families(const walk::GroupPiece&, const PairGroup& group, const Generator& g,
                       std::uint32_t first, const FamilyRotation* rotations, std::uint32_t count,
                       Complex* amps) {
    const PassKernels& k = kernels;
    for (std::uint32_t f = 0; f < count; ++f) {
      const FamilyWalk walk(sector.shape, group, g.families()[first + f]);
      if (walk.empty()) continue;
      for_up_pieces(walk.up.count, up_grain(kKernelGrain, walk.rows_per_up),
                    2 * walk.up.count * walk.rows_per_up, [&](std::uint64_t b, std::uint64_t e) {
                      k.rotate_family_packed(amps, space, walk.p, rotations[f], b, e);
                    });
    }
  }

  void rotate_diagonal(const DiagonalPass& pass, Complex* amps) {
    const PassKernels& k = kernels;
    for_up_pieces(space.num_up, up_grain(kKernelGrain, space.num_down), sector.shape.size,
                  [&](std::uint64_t b, std::uint64_t e) {
                    k.rotate_diagonal_packed(amps, space, pass, b, e);
                  });
  }

  void family_element(const walk::GroupPiece&, const PairGroup& group, const PairFamily& family,
                      const FamilyWeight& weight, const Complex* bra, const Complex* ket,
                      const walk::Partners&) {
    const PassKernels& k = kernels;
    const FamilyWalk walk(sector.shape, group, family);
    if (walk.empty()) return;
    sum += up_tree_sum(walk.up.count, up_grain(kAmplitudeGrain, walk.rows_per_up),
                       4 * walk.up.count * walk.rows_per_up, [&](std::uint64_t b, std::uint64_t e) {
                         return k.family_element_packed(bra, ket, space, walk.p, weight, b, e);
                       });
  }

  void diagonal_element(const DiagonalPass& pass, const Complex* bra, const Complex* ket) {
    const PassKernels& k = kernels;
    sum += up_tree_sum(space.num_up, up_grain(kAmplitudeGrain, space.num_down),
                       2 * sector.shape.size, [&](std::uint64_t b, std::uint64_t e) {
                         return k.diagonal_element_packed(bra, ket, space, pass, b, e);
                       });
  }

  [[noreturn]] static void no_wide_strings() {
    throw InternalError("a generator of the packed layout has a string that moves a spin");
  }
  void rotate_side(const walk::GroupPiece&, std::uint64_t, const FamilyRotation&, Complex*,
                   const Complex*) {
    no_wide_strings();
  }
  void rotate_wide(const WidePass&, Complex*) { no_wide_strings(); }
  void wide_element(const WidePass&, const Complex*, const Complex*) { no_wide_strings(); }
};

}  // namespace

namespace packed {

void apply(const PassKernels& k, const SpinSector& sector, const Generator& g, double angle,
           Complex* amps) {
  PackedView view(k, sector);
  walk::rotate(view, g, angle, amps);
}

double element(const PassKernels& k, const SpinSector& sector, const Generator& g,
               const Complex* bra, const Complex* ket) {
  PackedView view(k, sector);
  return walk::element(view, g, bra, ket);
}

bool has_diagonal(const Hamiltonian& h) {
  const RowTerms terms = h.row_terms();
  return terms.groups > 0 && terms.flips[0] == 0 && terms.imag_begin[0] == terms.real_begin[1];
}

void row_diagonal(const SpinSector& sector, const Hamiltonian& h, double* out) {
  const PackedSpace space = sector.space();
  const RowTerms terms = h.row_terms();
  const std::uint32_t first = terms.real_begin[0], last = terms.imag_begin[0];
  for_up_pieces(space.num_up, up_grain(kSectorGrain, space.num_down), sector.shape.size,
                [&](std::uint64_t b, std::uint64_t e) {
                  for (std::uint64_t ru = b; ru < e; ++ru) {
                    for (std::uint64_t t = 0; t < space.num_down; ++t) {
                      const std::uint64_t i = space.up_full[ru] | space.down_full[t];
                      double w = 0.0;
                      for (std::uint32_t k = first; k < last; ++k) {
                        const double c = terms.coefficients[k];
                        w += (std::popcount(i & terms.phase_masks[k]) & 1) != 0 ? -c : c;
                      }
                      out[ru * space.num_down + t] = w;
                    }
                  }
                });
}

void apply_hamiltonian(const PassKernels& k, const SpinSector& sector, const Hamiltonian& h,
                       const Complex* in, Complex* out, const double* diagonal) {
  const PackedSpace space = sector.space();
  RowTerms terms = h.row_terms();
  PackedRowTables tables = h.packed_tables();
  if (diagonal != nullptr) {
    // The other groups.
    terms = RowTerms{terms.flips + 1,   terms.real_begin + 1, terms.imag_begin + 1,
                     terms.phase_masks, terms.coefficients,   terms.groups - 1};
    tables = PackedRowTables{tables.flip_up + 1,     tables.flip_down + 1, tables.outside + 1,
                             tables.table_begin + 1, tables.table_re,      tables.table_im};
  }
  // Pieces of up to kApplyUpGrain up strings, each group's rows of a tile of down strings listed
  // once per piece (the listing costs about as much as weighing 8 up strings at 24 qubits); fewer
  // where that leaves fewer than 2 pieces a thread, so that small sectors split too. A row's sum is
  // made within one piece whatever the cut, so the cut changes no bit.
  const std::uint64_t pieces = 2 * std::max<std::uint64_t>(1, expected_pool_concurrency());
  const std::uint64_t grain =
      std::clamp<std::uint64_t>((space.num_up + pieces - 1) / pieces, 1, kApplyUpGrain);
  with_policy_for(sector.shape.size * (h.num_terms() + 1), kPoolPackedApplyWork, [&](auto policy) {
    decltype(policy)::for_each(0, space.num_up, grain, [&](std::uint64_t b, std::uint64_t e) {
      k.apply_rows_packed(terms, tables, space, diagonal, in, out, b, e);
    });
  });
}

double real_inner(const PassKernels& k, const SpinSector& sector, const Complex* a,
                  const Complex* b) {
  const std::uint64_t size = sector.shape.size;
  return with_policy_for(2 * size, kPoolKernelDimension, [&](auto policy) {
    return decltype(policy)::tree_sum(
        0, size, kAmplitudeGrain,
        [&](std::uint64_t begin, std::uint64_t end) { return k.real_inner(a, b, begin, end); });
  });
}

void prepare(const PassKernels& k, const SpinSector& sector, const Ansatz& ansatz,
             std::span<const double> theta, Complex* amps) {
  ansatz.require_parameters(theta.data(), theta.size());
  const std::uint64_t size = sector.shape.size;
  for_up_pieces(size, kCopyGrain, size, [&](std::uint64_t b, std::uint64_t e) {
    std::fill(amps + b, amps + e, Complex{0.0, 0.0});
  });
  amps[sector.index_of(ansatz.start())] = Complex{1.0, 0.0};
  for (const AnsatzGate& gate : ansatz.gates()) {
    apply(k, sector, ansatz.generators()[gate.generator], gate.multiplier * theta[gate.parameter],
          amps);
  }
}

}  // namespace packed

Evaluator::~Evaluator() = default;

PackedSteps::PackedSteps(Evaluator& e, const Ansatz& a, const Hamiltonian& hamiltonian,
                         std::span<const double> angles)
    : k(*e.passes_), ansatz(a), h(hamiltonian), theta(angles), states(e.packed_for(a)) {}

bool Evaluator::packs(const Ansatz& ansatz, std::span<const Generator* const> pool) const {
  if (choice_ == LayoutChoice::Whole) return false;
  // The message is made only when packing is required: the automatic choice allocates nothing.
  const auto refuse = [&](const char* what, std::size_t k) {
    if (choice_ != LayoutChoice::PackedSector) return false;
    throw InvalidArgument(std::string(what) + std::to_string(k) +
                          " does not keep the spin-up and spin-down electron counts (even and odd "
                          "qubits' set bits) of every basis state, so the packed-sector layout "
                          "cannot hold the states it makes; use the whole layout");
  };
  const auto& generators = ansatz.generators();
  for (const AnsatzGate& gate : ansatz.gates()) {
    if (!generators[gate.generator].conserves_spins()) return refuse("generator ", gate.generator);
  }
  for (std::size_t k = 0; k < pool.size(); ++k) {
    if (!pool[k]->conserves_spins()) return refuse("pool generator ", k);
  }
  return true;
}

Layout Evaluator::layout(const Ansatz& ansatz) const {
  return packs(ansatz) ? Layout::PackedSector : Layout::Whole;
}

std::uint64_t Evaluator::stored_amplitudes(const Ansatz& ansatz) const {
  if (packs(ansatz)) return SectorShape::of_start(ansatz.num_qubits(), ansatz.start()).size;
  return std::uint64_t{1} << ansatz.num_qubits();
}

PackedStates& Evaluator::packed_for(const Ansatz& ansatz) {
  const SectorShape shape = SectorShape::of_start(ansatz.num_qubits(), ansatz.start());
  if (packed_ && packed_->sector.shape.num_qubits == shape.num_qubits &&
      packed_->sector.shape.up_electrons == shape.up_electrons &&
      packed_->sector.shape.down_electrons == shape.down_electrons) {
    return *packed_;
  }
  packed_.reset();
  psi_.reset();
  lambda_.reset();
  sector_.clear();
  sector_.shrink_to_fit();
  // The two states, the tables, and H's diagonal on the rows (8 bytes a row), made at the first
  // energy.
  const std::uint64_t bytes =
      saturating_sum(saturating_product(40, shape.size), shape.table_bytes());
  admit(bytes, shape.size,
        "two packed-sector states of " + std::to_string(shape.num_qubits) + " qubits (" +
            shape.text() + ", 16 bytes each), H's diagonal and the sector's tables");
  try {
    packed_ = std::make_unique<PackedStates>(shape);
    packed_->diagonal.reserve(shape.size);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("the packed-sector states of " + shape.text() + " could not be allocated");
  }
  return *packed_;
}

void Evaluator::reserve_whole(const Ansatz& ansatz, bool both, bool listed) {
  const std::uint64_t n = ansatz.num_qubits();
  const auto k = static_cast<std::uint64_t>(std::popcount(ansatz.start()));
  packed_.reset();
  std::uint64_t bytes = 0;
  const std::uint64_t state_bytes = std::uint64_t{16} << n;
  if (!psi_ || psi_->num_qubits() != n) bytes += state_bytes;
  if (both && (!lambda_ || lambda_->num_qubits() != n)) bytes += state_bytes;
  const bool list_made = !sector_.empty() && sector_qubits_ == n && sector_bits_ == k;
  if (listed && !list_made) bytes += 8 * binomials()[n * 65 + k];
  if (bytes == 0) return;
  // What is replaced goes first, so that the new blocks are counted alone.
  if (psi_ && psi_->num_qubits() != n) psi_.reset();
  if (lambda_ && lambda_->num_qubits() != n) lambda_.reset();
  if (!list_made) {
    sector_.clear();
    sector_.shrink_to_fit();
  }
  admit(bytes, std::uint64_t{1} << n,
        std::string(both ? "two states" : "a state") + " of " + std::to_string(n) + " qubits (" +
            std::to_string(std::uint64_t{1} << n) + " amplitudes each" +
            (listed ? ", and the list of the " + std::to_string(binomials()[n * 65 + k]) +
                          " basis states with " + std::to_string(k) + " bits set)"
                    : ")"));
}

void Evaluator::state(const Ansatz& ansatz, std::span<const double> theta, std::span<Complex> out) {
  if (out.size() != (std::uint64_t{1} << ansatz.num_qubits())) {
    throw InvalidArgument("the state needs 2^n amplitudes");
  }
  if (!packs(ansatz)) {
    const auto amplitudes = state(ansatz, theta).amplitudes();
    std::copy(amplitudes.begin(), amplitudes.end(), out.begin());
    return;
  }
  ansatz.require_parameters(theta.data(), theta.size());
  PackedStates& states = packed_for(ansatz);
  packed::prepare(*passes_, states.sector, ansatz, theta, states.psi.data());
  const PackedSpace space = states.sector.space();
  Complex* to = out.data();
  for_up_pieces(out.size(), kCopyGrain, out.size(), [&](std::uint64_t b, std::uint64_t e) {
    std::fill(to + b, to + e, Complex{0.0, 0.0});
  });
  const Complex* from = states.psi.data();
  for_up_pieces(space.num_up, up_grain(kCopyGrain, space.num_down), states.sector.shape.size,
                [&](std::uint64_t b, std::uint64_t e) {
                  for (std::uint64_t ru = b; ru < e; ++ru) {
                    for (std::uint64_t t = 0; t < space.num_down; ++t) {
                      to[space.up_full[ru] | space.down_full[t]] = from[ru * space.num_down + t];
                    }
                  }
                });
}

void Evaluator::stored_state(const Ansatz& ansatz, std::span<const double> theta,
                             std::span<Complex> out) {
  if (out.size() != stored_amplitudes(ansatz)) {
    throw InvalidArgument("the stored state needs stored_amplitudes() amplitudes");
  }
  if (!packs(ansatz)) {
    state(ansatz, theta, out);
    return;
  }
  ansatz.require_parameters(theta.data(), theta.size());
  PackedStates& states = packed_for(ansatz);
  packed::prepare(*passes_, states.sector, ansatz, theta, states.psi.data());
  std::copy(states.psi.begin(), states.psi.end(), out.begin());
}

std::uint64_t spin_sector_size(std::uint64_t num_qubits, std::uint64_t up_electrons,
                               std::uint64_t down_electrons) {
  require_register(num_qubits);
  return SectorShape::of(num_qubits, up_electrons, down_electrons).size;
}

PackedHamiltonian::PackedHamiltonian(const Hamiltonian& h, std::uint64_t num_qubits,
                                     std::uint64_t up_electrons, std::uint64_t down_electrons,
                                     std::optional<Isa> isa, std::uint64_t extra_bytes)
    : h_(h), passes_(&pass_kernels(isa.value_or(detected_isa()))) {
  require_register(num_qubits);
  h.require_fits(num_qubits);
  const SectorShape shape = SectorShape::of(num_qubits, up_electrons, down_electrons);
  if (shape.size == 0) {
    throw InvalidArgument("the sector of " + std::to_string(up_electrons) + " spin-up and " +
                          std::to_string(down_electrons) + " spin-down electrons on " +
                          std::to_string(num_qubits) + " qubits is empty");
  }
  // The tables, H's diagonal on the rows (the products reuse it), and the caller's vectors.
  const bool diagonal = packed::has_diagonal(h);
  admit(saturating_sum(saturating_sum(shape.table_bytes(), extra_bytes),
                       diagonal ? saturating_product(8, shape.size) : 0),
        shape.size,
        "the sector of " + std::to_string(num_qubits) + " qubits (" + shape.text() +
            ") with its tables and the eigensolver's vectors");
  try {
    tables_ = std::make_unique<PackedStates>(shape, true);
    if (diagonal) tables_->diagonal.resize(shape.size);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("the tables of the sector of " + shape.text() + " could not be allocated");
  }
  if (diagonal) packed::row_diagonal(tables_->sector, h, tables_->diagonal.data());
}

PackedHamiltonian::~PackedHamiltonian() = default;

std::uint64_t PackedHamiltonian::dimension() const { return tables_->sector.shape.size; }

void PackedHamiltonian::apply(std::span<const Complex> in, std::span<Complex> out) const {
  if (in.size() != dimension() || out.size() != dimension()) {
    throw InvalidArgument("the vectors must have the sector's " + std::to_string(dimension()) +
                          " amplitudes");
  }
  packed::apply_hamiltonian(*passes_, tables_->sector, h_, in.data(), out.data(),
                            tables_->diagonal.empty() ? nullptr : tables_->diagonal.data());
}

std::uint64_t PackedHamiltonian::basis_state(std::uint64_t r) const {
  const SpinSector& s = tables_->sector;
  if (r >= s.shape.size) throw InvalidArgument("the packed index lies outside the sector");
  return s.up.full[r / s.shape.num_down] | s.down.full[r % s.shape.num_down];
}

}  // namespace zelt::variational
