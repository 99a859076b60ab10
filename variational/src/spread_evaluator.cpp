#include "zelt/variational/spread_evaluator.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms.hpp"
#include "evaluation_parts.hpp"
#include "mpi_job.hpp"
#include "walk.hpp"
#include "zelt/core/state/brask_state.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/variational/evaluator.hpp"

namespace zelt::variational {
namespace {

using namespace parts;

std::uint64_t parity(std::uint64_t x) { return static_cast<std::uint64_t>(std::popcount(x) & 1); }

// A generator's strings in order: flips, phases and coefficients.
distributed::Digest& add_generator(distributed::Digest& d, const Generator& g) {
  d.add(static_cast<std::uint64_t>(g.strings().size()));
  for (const WeightedString& s : g.strings()) {
    d.add(s.string.flip_mask).add(s.string.phase_mask).add(s.coefficient);
  }
  return d;
}

// What the ranks compare before a call: the call, the ansatz, the angles and H (if any).
distributed::Digest digest_of(std::uint64_t call, const Ansatz& ansatz, const Hamiltonian* h,
                              std::span<const double> theta) {
  distributed::Digest d;
  d.add(call).add(ansatz.num_qubits()).add(ansatz.start());
  d.add(static_cast<std::uint64_t>(ansatz.gates().size()));
  d.add(static_cast<std::uint64_t>(ansatz.num_parameters()));
  for (const Generator& g : ansatz.generators()) add_generator(d, g);
  for (const AnsatzGate& gate : ansatz.gates()) {
    d.add(static_cast<std::uint64_t>(gate.generator))
        .add(static_cast<std::uint64_t>(gate.parameter))
        .add(gate.multiplier);
  }
  d.add(static_cast<std::uint64_t>(theta.size()));
  for (double t : theta) d.add(t);
  if (h != nullptr) {
    d.add(static_cast<std::uint64_t>(h->num_terms()));
    const RowTerms terms = h->row_terms();
    for (std::uint32_t g = 0; g < terms.groups; ++g) d.add(terms.flips[g]);
    for (std::uint32_t t = 0; t < terms.real_begin[terms.groups]; ++t) {
      d.add(terms.phase_masks[t]).add(terms.coefficients[t]);
    }
  }
  return d;
}

using Failure = distributed::RankFailure;

std::atomic<SearchMeeting*> g_search_meeting{nullptr};

constexpr const char* kDifferentCalls =
    "the MPI ranks made different calls or passed different arguments: under MPI every rank must "
    "make the same calls with the same arguments, in the same order";

// A refusal of the caller's, as the ranks' meeting carries it.
std::optional<Failure> failure_of(const std::optional<CallRefusal>& refusal) {
  if (!refusal) return std::nullopt;
  switch (refusal->kind) {
    case CallRefusal::Kind::Input:
      return Failure{Failure::Kind::kInvalidArgument, refusal->message};
    case CallRefusal::Kind::Memory:
      return Failure{Failure::Kind::kOutOfMemory, refusal->message};
    case CallRefusal::Kind::Type:
      return Failure{Failure::Kind::kWrongType, refusal->message};
    case CallRefusal::Kind::Other:
      break;
  }
  return Failure{Failure::Kind::kRuntime, refusal->message};
}

// Throws the refusal that the meeting passes on: refused inputs and arguments of the wrong type as
// this component's errors, the others as distributed::raise_failure throws them.
[[noreturn]] void raise_refusal(const Failure& failure) {
  if (failure.kind == Failure::Kind::kInvalidArgument) throw InvalidArgument(failure.message);
  if (failure.kind == Failure::Kind::kWrongType) throw WrongType(failure.message);
  distributed::raise_failure(failure);
}

}  // namespace

struct SpreadEvaluator::Impl {
  Impl(distributed::Communicator c, std::optional<Isa> isa)
      : comm(std::move(c)), whole(isa), passes(&pass_kernels(whole.isa())) {}

  distributed::Communicator comm;
  Evaluator whole;  // every rank's own, for states that do not spread
  // Must stay declared after whole: members are initialized in declaration order, and this one
  // asks whole for its instruction set.
  const PassKernels* passes;

  // The layout of the current call's state: n qubits, the top `global` of them global.
  std::uint64_t n = 0;
  // The base-2 logarithm of the rank count. For 20 qubits on 8 ranks, global is 3, local is 17,
  // and each rank holds 2^17 amplitudes.
  std::uint64_t global = 0;
  std::uint64_t local = 0;
  std::uint64_t rank = 0;
  std::uint64_t local_mask() const { return low_mask(local); }
  // The summation blocks are numbered over the whole state; their top bits are the rank's, which
  // leaves block_bits(n) - global bits to number the blocks on this rank.
  BlockSpace local_space() const { return BlockSpace{local, block_bits(n) - global}; }

  // This rank's two blocks and the buffers for a partner's. The apply method receives into
  // their_psi whichever state it rotates, so a partner block there does not outlast the step that
  // fetched it.
  std::optional<BraskState> psi, lambda, their_psi, their_lambda;
  std::optional<BraskState> whole_a, whole_b;  // for the generators walked on whole states

  // The sector of the current call (number-keeping gates), its rows on this rank.
  bool in_sector = false;
  std::uint64_t sector_bits = 0;
  std::vector<std::uint64_t> sector_rows;  // local indices, ascending
  // The layout the row list was built for. The initial value matches no qubit count, so the first
  // sector call builds the list.
  std::uint64_t sector_key_qubits = ~std::uint64_t{0};
  std::uint64_t sector_key_bits = 0;
  std::uint64_t sector_key_layout = 0;

  // H's terms with this rank's global phases folded into the coefficients.
  std::vector<std::uint64_t> flips, phases;
  std::vector<double> coefficients;
  // Sums by part and block, first this rank's, then those gathered from every rank.
  std::vector<double> sums, all_sums;

  // The rank count must be a power of two above one, so that ranks are exactly the values of some
  // top bits: 6 ranks do not spread. Those bits may not exceed the block bits, so that each rank
  // has at least one whole summation block.
  bool spreads(std::uint64_t qubits) const {
    const auto ranks = static_cast<std::uint64_t>(comm.size());
    return ranks > 1 && std::has_single_bit(ranks) &&
           static_cast<std::uint64_t>(std::countr_zero(ranks)) <= block_bits(qubits);
  }

  // The meeting that starts every call: `checks` run on every rank, then the ranks meet
  // (meet_with), and either all go on or all throw.
  template <class Checks>
  void meet(const distributed::Digest& digest, const Checks& checks) {
    std::optional<Failure> refusal;
    try {
      checks();
    } catch (const WrongType& e) {
      refusal = Failure{Failure::Kind::kWrongType, e.what()};
    } catch (const InvalidArgument& e) {
      refusal = Failure{Failure::Kind::kInvalidArgument, e.what()};
    } catch (const std::bad_alloc& e) {
      refusal = Failure{Failure::Kind::kOutOfMemory, e.what()};
    } catch (const std::exception& e) {
      refusal = Failure{Failure::Kind::kRuntime, e.what()};
    }
    meet_with(refusal ? std::nullopt : std::optional(digest.value()), refusal);
  }

  // The ranks' meeting (the adaptive search's, while one runs): a refusing rank knows no digest,
  // so the lowest refusing rank's refusal is what every rank throws; else the digests are
  // compared.
  void meet_with(std::optional<std::uint64_t> digest, const std::optional<Failure>& refusal) {
    if (SearchMeeting* search = g_search_meeting.load()) {
      if (const std::optional<Failure> found = search->meet(digest, refusal)) raise_refusal(*found);
      return;
    }
    const distributed::MeetingOutcome met = distributed::meet(comm, digest, refusal);
    if (met.failure) raise_refusal(*met.failure);
    if (met.digests_differ) throw std::runtime_error(kDifferentCalls);
  }

  // Sizes the blocks for an n-qubit state of this rank count and lists the sector's rows (in the
  // meeting, so that a failed allocation is every rank's error).
  void lay_out(std::uint64_t qubits, const Ansatz& ansatz, std::span<const Generator* const> pool) {
    n = qubits;
    // Exact because lay_out is called only when spreads holds, which makes the rank count a power
    // of two.
    global = static_cast<std::uint64_t>(std::countr_zero(static_cast<std::uint64_t>(comm.size())));
    local = n - global;
    rank = static_cast<std::uint64_t>(comm.rank());
    for (auto* slot : {&psi, &lambda, &their_psi, &their_lambda}) {
      if (!*slot || (*slot)->num_qubits() != local) {
        // The old block is freed before the new one is made, so the two are not held at once. If
        // the allocation throws, the slot is left empty and the next call tries again.
        slot->reset();
        slot->emplace(local);
      }
    }
    choose_sector(ansatz, pool);
  }

  // The sector of the ansatz's start when every gate (and pool generator) keeps the number, as
  // Evaluator chooses it.
  void choose_sector(const Ansatz& ansatz, std::span<const Generator* const> pool) {
    // Below 10 qubits the steps walk all rows. From there on, one gate or pool generator that
    // changes the number of ones is enough to rule the sector out, since its rows would lead
    // outside the list.
    in_sector = ansatz.num_qubits() >= 10;
    for (const Generator& g : ansatz.generators()) in_sector = in_sector && g.conserves_number();
    for (const Generator* g : pool) in_sector = in_sector && g->conserves_number();
    if (!in_sector) return;
    sector_bits = static_cast<std::uint64_t>(std::popcount(ansatz.start()));
    if (sector_key_qubits == n && sector_key_bits == sector_bits && sector_key_layout == global)
      return;
    sector_rows.clear();
    // A row's ones are those of its local index plus those of the rank. On rank 3 (binary 11) with
    // sector_bits 5, the local indices kept have three ones; a rank with more ones than the sector
    // gets an empty list.
    const auto rank_ones = static_cast<std::uint64_t>(std::popcount(rank));
    for (std::uint64_t l = 0; l < (std::uint64_t{1} << local); ++l) {
      if (static_cast<std::uint64_t>(std::popcount(l)) + rank_ones == sector_bits)
        sector_rows.push_back(l);
    }
    sector_key_qubits = n;
    sector_key_bits = sector_bits;
    sector_key_layout = global;
  }

  // Whether a generator flips a global qubit with a string too wide for families: it is then
  // walked on whole states gathered on every rank.
  bool walked_whole(const Generator& g) const {
    for (const WideString& w : g.wide_strings()) {
      // Only flips matter here: phase bits on global qubits merely change a sign, which wide_turns
      // folds in. The answer depends on the generator and the layout, not on the rank, so all
      // ranks take the same branch.
      if ((w.string.string.flip_mask >> local) != 0) return true;
    }
    return false;
  }

  // Ranks are the top index bits, so blocks laid end to end in rank order are the whole state.
  // Every rank must call this together, and each needs room for all 2^n amplitudes.
  void gather(const BraskState& block, std::optional<BraskState>& target) {
    if (!target || target->num_qubits() != n) {
      target.reset();
      target.emplace(n);
    }
    comm.allgather(block.amplitudes(), target->mutable_amplitudes());
  }

  // This rank's block as the walks see it: a global flip's partners from the partner rank's
  // block, H's terms with the rank's global phases folded into the coefficients, and every part's
  // block sums gathered from every rank and added in one tree (total_of_parts).
  struct RankBlockView : walk::BlockRows<RankBlockView> {
    RankBlockView(Impl& i, const walk::Block& b) : impl(i), kernels(*i.passes), block(b) {}

    Impl& impl;
    const PassKernels& kernels;
    walk::Block block;
    std::size_t parts = 0;

    const Complex* partner(const Complex* mine, std::uint64_t global_flip, walk::Partner which) {
      BraskState& theirs = which == walk::Partner::Bra ? *impl.their_lambda : *impl.their_psi;
      impl.comm.exchange(std::span<const Complex>(mine, block.dimension()),
                         theirs.mutable_amplitudes(), static_cast<int>(impl.rank ^ global_flip));
      return theirs.amplitudes().data();
    }
    RowTerms row_terms(const Hamiltonian& h) { return impl.folded_terms(h); }
    void begin_sums() {
      impl.sums.clear();
      parts = 0;
    }
    template <class RangeOf, class Leaf>
    void add(std::uint64_t touched, const RangeOf& range_of, const Leaf& leaf) {
      impl.part_sums(parts++, touched, range_of, leaf);
    }
    void add_nothing() { impl.empty_part_sums(parts++); }
    double total() { return impl.total_of_parts(parts); }
  };

  RankBlockView block_view() {
    return RankBlockView(*this, walk::Block{n, local, rank, in_sector, sector_bits});
  }

  // H's terms with this rank's global phases folded into the coefficients, on the local qubits.
  RowTerms folded_terms(const Hamiltonian& h) {
    const RowTerms all = h.row_terms();
    const std::uint32_t terms = all.real_begin[all.groups];
    const std::uint64_t lmask = local_mask();
    flips.assign(all.flips, all.flips + all.groups);
    phases.resize(terms);
    coefficients.resize(terms);
    for (std::uint32_t t = 0; t < terms; ++t) {
      phases[t] = all.phase_masks[t] & lmask;
      const bool odd = parity(rank & (all.phase_masks[t] >> local)) != 0;
      coefficients[t] = odd ? -all.coefficients[t] : all.coefficients[t];
    }
    for (std::uint64_t& f : flips) f &= lmask;
    return RowTerms{flips.data(),  all.real_begin,      all.imag_begin,
                    phases.data(), coefficients.data(), all.groups};
  }

  void prepare(const Ansatz& ansatz, std::span<const double> theta) {
    Complex* amps = psi->mutable_amplitudes().data();
    const std::uint64_t dimension = psi->dimension();
    for_pieces(dimension, dimension, [&](std::uint64_t b, std::uint64_t e) {
      std::fill(amps + b, amps + e, Complex{0.0, 0.0});
    });
    // Only one rank holds the start amplitude. With local 10, start 2051 lies on rank 2 at index
    // 3.
    if ((ansatz.start() >> local) == rank) amps[ansatz.start() & local_mask()] = Complex{1.0, 0.0};
    // A rank whose block is still all zero applies the gates too, as its partners wait for its
    // side of each exchange.
    for (const AnsatzGate& gate : ansatz.gates()) {
      apply(ansatz.generators()[gate.generator], gate.multiplier * theta[gate.parameter], *psi);
    }
  }

  // exp(-i angle G) on this rank's block of `state`.
  void apply(const Generator& g, double angle, BraskState& state) {
    if (walked_whole(g)) {
      gather(state, whole_a);
      whole.apply_generator(g, angle, *whole_a);
      const Complex* from = whole_a->amplitudes().data() + (rank << local);
      std::copy(from, from + state.dimension(), state.mutable_amplitudes().data());
      return;
    }
    RankBlockView view = block_view();
    walk::rotate(view, g, angle, state.mutable_amplitudes().data());
  }

  // This rank's block sums of one part into sums[part * count + block].
  template <class RangeOf, class Leaf>
  void part_sums(std::size_t part, std::uint64_t touched, const RangeOf& range_of,
                 const Leaf& leaf) {
    const BlockSpace space = local_space();
    // Starts from -0.0 because adding it leaves every number as it is, -0.0 included, where +0.0
    // would turn -0.0 into +0.0. Parts must come in increasing order after sums is cleared, or the
    // resize would cut off later ones.
    sums.resize((part + 1) * space.count(), -0.0);
    block_sums(space, touched, range_of, leaf, sums.data() + part * space.count());
  }

  void empty_part_sums(std::size_t part) {
    const BlockSpace space = local_space();
    sums.resize((part + 1) * space.count(), -0.0);
    // A part this rank has no share in still takes up its slots: the gather needs equal lengths
    // and equal part numbers on every rank.
    std::fill(sums.begin() + static_cast<std::ptrdiff_t>(part * space.count()), sums.end(), -0.0);
  }

  // Every rank's block sums gathered; the parts' blocked sums added in part order.
  double total_of_parts(std::size_t parts) {
    const std::uint64_t own = local_space().count();
    const auto ranks = static_cast<std::uint64_t>(comm.size());
    all_sums.resize(parts * own * ranks);
    comm.allgather(std::span<const double>(sums.data(), parts * own), all_sums);
    double total = -0.0;
    double blocks[std::uint64_t{1} << kMaxBlockBits];
    for (std::size_t part = 0; part < parts; ++part) {
      for (std::uint64_t r = 0; r < ranks; ++r) {
        for (std::uint64_t b = 0; b < own; ++b) {
          // The gathered array runs by rank, then part, then block; this puts one part's blocks in
          // state order. With 4 ranks, 2 parts and 8 blocks each, block 5 of part 1 on rank 3
          // moves from all_sums[61] to blocks[29].
          blocks[r * own + b] = all_sums[(r * parts + part) * own + b];
        }
      }
      // Every rank adds the same gathered numbers in the same order, so all get the same total and
      // later steps on them cannot drift apart.
      total += block_tree(blocks, own * ranks);
    }
    return total;
  }

  // Im <lambda|G|psi>.
  double element(const Generator& g) {
    if (walked_whole(g)) {
      gather(*lambda, whole_a);
      gather(*psi, whole_b);
      return whole.generator_element(g, *whole_a, *whole_b);
    }
    RankBlockView view = block_view();
    return walk::element(view, g, lambda->amplitudes().data(), psi->amplitudes().data());
  }

  // lambda = H psi; returns Re <psi|lambda>.
  double energy(const Hamiltonian& h) {
    RankBlockView view = block_view();
    return walk::energy(view, h, psi->amplitudes().data(), lambda->mutable_amplitudes().data(),
                        in_sector ? &sector_rows : nullptr);
  }

  // Re <lambda|lambda> over this rank's rows, every rank's block sums added in one tree.
  double lambda_norm() {
    RankBlockView view = block_view();
    const Complex* x = lambda->amplitudes().data();
    return walk::inner(view, x, x);
  }
};

namespace {

// The algorithms' steps on this rank's blocks.
struct SpreadSteps {
  // Holds references only, so the evaluator's Impl, the ansatz and H must outlive it. The prepare
  // step has to come before energy, and energy before element, which reads the lambda that energy
  // writes.
  SpreadEvaluator::Impl& impl;
  const Ansatz& ansatz;
  const Hamiltonian& h;
  std::span<const double> theta;

  void prepare() { impl.prepare(ansatz, theta); }
  double energy() { return impl.energy(h); }
  double element(const Generator& g) { return impl.element(g); }
  // Takes the rotation off both states by applying the opposite angle. The two calls may each
  // exchange blocks, so their order must be the same on every rank.
  void unapply(const Generator& g, double angle) {
    impl.apply(g, -angle, *impl.psi);
    impl.apply(g, -angle, *impl.lambda);
  }
};

enum Call : std::uint64_t { kEnergy = 1, kGradient, kPool, kState, kVariance };

}  // namespace

void set_search_meeting(SearchMeeting* meeting) { g_search_meeting.store(meeting); }

SpreadEvaluator::SpreadEvaluator(distributed::Communicator comm, std::optional<Isa> isa)
    : impl_(std::make_unique<Impl>(std::move(comm), isa)) {}

SpreadEvaluator::~SpreadEvaluator() = default;

int SpreadEvaluator::rank() const { return impl_->comm.rank(); }
int SpreadEvaluator::ranks() const { return impl_->comm.size(); }
Isa SpreadEvaluator::isa() const { return impl_->whole.isa(); }
bool SpreadEvaluator::spreads(std::uint64_t num_qubits) const { return impl_->spreads(num_qubits); }

double SpreadEvaluator::energy(const Ansatz& ansatz, const Hamiltonian& h,
                               std::span<const double> theta) {
  Impl& impl = *impl_;
  if (!ansatz_in_mpi_job()) return impl.whole.energy(ansatz, h, theta);
  const bool spread = impl.spreads(ansatz.num_qubits());
  impl.meet(digest_of(kEnergy, ansatz, &h, theta), [&] {
    h.require_fits(ansatz.num_qubits());
    ansatz.require_parameters(theta.data(), theta.size());
    if (spread) impl.lay_out(ansatz.num_qubits(), ansatz, {});
  });
  if (!spread) return impl.whole.energy(ansatz, h, theta);
  SpreadSteps steps{impl, ansatz, h, theta};
  return algorithms::energy(steps);
}

double SpreadEvaluator::energy_and_gradient(const Ansatz& ansatz, const Hamiltonian& h,
                                            std::span<const double> theta,
                                            std::span<double> gradient) {
  Impl& impl = *impl_;
  if (!ansatz_in_mpi_job()) {
    return impl.whole.energy_and_gradient(ansatz, h, theta, gradient);
  }
  const bool spread = impl.spreads(ansatz.num_qubits());
  impl.meet(digest_of(kGradient, ansatz, &h, theta), [&] {
    require_gradient_inputs(ansatz, h, theta, gradient.size());
    if (spread) impl.lay_out(ansatz.num_qubits(), ansatz, {});
  });
  if (!spread) return impl.whole.energy_and_gradient(ansatz, h, theta, gradient);
  SpreadSteps steps{impl, ansatz, h, theta};
  return algorithms::energy_and_gradient(steps, ansatz, theta, gradient);
}

double SpreadEvaluator::energy_and_variance(const Ansatz& ansatz, const Hamiltonian& h,
                                            std::span<const double> theta, double& variance) {
  Impl& impl = *impl_;
  const bool spread = impl.spreads(ansatz.num_qubits());
  impl.meet(digest_of(kVariance, ansatz, &h, theta), [&] {
    h.require_fits(ansatz.num_qubits());
    ansatz.require_parameters(theta.data(), theta.size());
    if (spread) impl.lay_out(ansatz.num_qubits(), ansatz, {});
  });
  if (!spread) return impl.whole.energy_and_variance(ansatz, h, theta, variance);
  SpreadSteps steps{impl, ansatz, h, theta};
  const double e = algorithms::energy(steps);
  if (impl.in_sector) {
    // Every row of H psi, as on one process: H applied again to the whole blocks.
    impl.in_sector = false;
    (void)impl.energy(h);
    impl.in_sector = true;
  }
  variance = impl.lambda_norm() - e * e;
  return e;
}

void SpreadEvaluator::pool_gradients(const Ansatz& ansatz, const Hamiltonian& h,
                                     std::span<const double> theta,
                                     std::span<const Generator* const> pool,
                                     std::span<double> out) {
  Impl& impl = *impl_;
  if (!ansatz_in_mpi_job()) {
    impl.whole.pool_gradients(ansatz, h, theta, pool, out);
    return;
  }
  const bool spread = impl.spreads(ansatz.num_qubits());
  distributed::Digest digest = digest_of(kPool, ansatz, &h, theta);
  digest.add(static_cast<std::uint64_t>(pool.size()));
  for (const Generator* g : pool) add_generator(digest, *g);
  impl.meet(digest, [&] {
    require_pool_inputs(ansatz, h, theta, pool, out.size());
    if (spread) impl.lay_out(ansatz.num_qubits(), ansatz, pool);
  });
  if (!spread) {
    impl.whole.pool_gradients(ansatz, h, theta, pool, out);
    return;
  }
  SpreadSteps steps{impl, ansatz, h, theta};
  algorithms::pool_gradients(steps, pool, out);
}

void SpreadEvaluator::state(const Ansatz& ansatz, std::span<const double> theta,
                            std::span<Complex> out) {
  Impl& impl = *impl_;
  const bool alone = !ansatz_in_mpi_job();
  const bool spread = !alone && impl.spreads(ansatz.num_qubits());
  if (!alone) {
    impl.meet(digest_of(kState, ansatz, nullptr, theta), [&] {
      ansatz.require_parameters(theta.data(), theta.size());
      if (out.size() != (std::uint64_t{1} << ansatz.num_qubits())) {
        throw InvalidArgument("the state needs 2^n amplitudes");
      }
      if (spread) impl.lay_out(ansatz.num_qubits(), ansatz, {});
    });
  } else if (out.size() != (std::uint64_t{1} << ansatz.num_qubits())) {
    throw InvalidArgument("the state needs 2^n amplitudes");
  }
  if (!spread) {
    const BraskState& s = impl.whole.state(ansatz, theta);
    std::copy(s.amplitudes().begin(), s.amplitudes().end(), out.begin());
    return;
  }
  impl.prepare(ansatz, theta);
  impl.comm.allgather(impl.psi->amplitudes(), out);
}

void SpreadEvaluator::meet(const std::optional<CallRefusal>& mine) {
  // Alone (or after MPI was finalised, when no rank can wait), nobody waits for this rank: the
  // caller raises its own error.
  try {
    if (!distributed::in_mpi_job()) return;
  } catch (const InternalError&) {
    return;
  }
  impl_->meet_with(mine ? std::nullopt : std::optional(distributed::Digest{}.value()),
                   failure_of(mine));
}

}  // namespace zelt::variational
