#include "observable/grouped_energy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/parallel.hpp"
#include "zelt/core/observable/energy_chunk.hpp"
#include "zelt/core/observable/pauli_masks.hpp"

// The grouped energy evaluation. Terms that share a flip mask read the same amplitude pairs
// (a_i, a_{i ^ flip}), so one walk over a leaf of rows serves all of them: per row the four
// possible values of v_t(i) are formed once, and each term picks one by its quarter-turn count.
//
// Every S_t is still the fixed tree of the per-term definition: leaves of kAmplitudeGrain rows
// added in index order from -0.0, halves added left + right. A work item owns one "superleaf" (an
// aligned run of leaves, itself a node of that tree) for one block of terms and folds its leaves
// with a binary counter, which builds exactly that subtree; the superleaf sums are then folded by
// the upper part of the tree. Nothing is reassociated, so the bits match the per-term definition.
namespace zelt {
namespace {

constexpr std::size_t kBlockTerms = EnergyScratch::kBlockTerms;
// On the pool, blocks shrink (to no fewer than the kernel table's energy_min_block_terms) until
// there are about kTargetItems work items, so that a few terms on a small state still occupy every
// worker.
constexpr std::uint64_t kTargetItems = 64;
constexpr std::size_t kChunkTerms = EnergyChunk::kChunkTerms;  // terms updated per walk over a leaf

using Plan = EnergyScratch;
using Block = EnergyScratch::Block;

// Adds v_t(i) for rows [b, e) to out[k], k < Count, each starting at -0.0; row i is rows[i] and
// its partner partners[i ^ flip] (the same array for a whole state). Term k has flip mask
// flips[slot[k]], phase mask pm[k] and base quarter turns base[k]; the `distinct` flip masks of the
// chunk each read their partner amplitude and form the values their terms can take once per row,
// and every term then picks its value. With Count fixed the running sums stay in registers, and the
// additions of the chunk's terms, independent of one another, overlap instead of waiting on each
// other.
template <std::size_t Count>
void accumulate_chunk(const Complex* rows, const Complex* partners, const std::uint64_t* flips,
                      std::size_t distinct, const std::uint8_t* slot, const std::uint64_t* pm,
                      const std::uint32_t* base, std::uint64_t b, std::uint64_t e, double* out) {
  double acc[Count];
  std::uint64_t masks[Count];
  std::uint32_t offset[Count];  // 4 * slot + base quarter turns
  for (std::size_t k = 0; k < Count; ++k) {
    acc[k] = -0.0;
    masks[k] = pm[k];
    offset[k] = 4u * slot[k] + base[k];
  }
  // A term with an even base count only ever takes the phases 1 and -1, one with an odd base
  // only i and -i: per flip mask, form just the values its terms can pick.
  bool real_phases[kChunkTerms] = {};
  bool imaginary_phases[kChunkTerms] = {};
  for (std::size_t k = 0; k < Count; ++k) {
    ((base[k] & 1u) ? imaginary_phases : real_phases)[slot[k]] = true;
  }
  double values[4 * kChunkTerms];
  for (std::uint64_t i = b; i < e; ++i) {
    const Complex ai = rows[i];
    for (std::size_t d = 0; d < distinct; ++d) {
      const Complex aj = partners[i ^ flips[d]];
      // The values of v_t(i) for phases 1, i, -1, -i, each by its own formula.
      if (real_phases[d]) {
        const double p = value_for_phase_one(ai, aj);
        values[4 * d + 0] = p;
        values[4 * d + 2] = -p;
      }
      if (imaginary_phases[d]) {
        values[4 * d + 1] = value_for_phase_i(ai, aj);
        values[4 * d + 3] = value_for_phase_minus_i(ai, aj);
      }
    }
#pragma GCC unroll 16
    for (std::size_t k = 0; k < Count; ++k) {
      // Quarter turns = base + 2 parity(i & mask) (mod 4); the slot's four values sit at a
      // multiple of 4, so adding 2 * popcount and masking the low two bits selects the phase.
      const std::uint32_t turns =
          offset[k] + 2u * static_cast<std::uint32_t>(std::popcount(i & masks[k]));
      acc[k] += values[(offset[k] & ~3u) | (turns & 3u)];
    }
  }
  for (std::size_t k = 0; k < Count; ++k) out[k] = acc[k];
}

// The same sums for a chunk whose terms all have flip masks of their own (slot[k] == k): each term
// reads its partner and forms only the value its phase needs. A term's phases are either 1 and -1
// (even base count) or i and -i (odd), a property of the term, so the branch on it is the same on
// every row.
template <std::size_t Count>
void accumulate_distinct_chunk(const Complex* rows, const Complex* partners,
                               const std::uint64_t* flips, std::size_t, const std::uint8_t*,
                               const std::uint64_t* pm, const std::uint32_t* base, std::uint64_t b,
                               std::uint64_t e, double* out) {
  double acc[Count];
  std::uint64_t masks[Count];
  std::uint64_t flip[Count];
  std::uint32_t turns0[Count];
  for (std::size_t k = 0; k < Count; ++k) {
    acc[k] = -0.0;
    masks[k] = pm[k];
    flip[k] = flips[k];
    turns0[k] = base[k];
  }
  for (std::uint64_t i = b; i < e; ++i) {
    const Complex ai = rows[i];
#pragma GCC unroll 16
    for (std::size_t k = 0; k < Count; ++k) {
      const Complex aj = partners[i ^ flip[k]];
      const std::uint32_t turns =
          (turns0[k] + 2u * static_cast<std::uint32_t>(std::popcount(i & masks[k]))) & 3u;
      double v;
      if ((turns0[k] & 1u) == 0) {
        const double p = value_for_phase_one(ai, aj);
        v = turns == 0 ? p : -p;
      } else {
        v = turns == 1 ? value_for_phase_i(ai, aj) : value_for_phase_minus_i(ai, aj);
      }
      acc[k] += v;
    }
  }
  for (std::size_t k = 0; k < Count; ++k) out[k] = acc[k];
}

using ChunkKernel = void (*)(const Complex*, const Complex*, const std::uint64_t*, std::size_t,
                             const std::uint8_t*, const std::uint64_t*, const std::uint32_t*,
                             std::uint64_t, std::uint64_t, double*);

template <std::size_t... Counts>
constexpr std::array<ChunkKernel, sizeof...(Counts)> chunk_kernels(std::index_sequence<Counts...>) {
  return {&accumulate_chunk<Counts + 1>...};
}

template <std::size_t... Counts>
constexpr std::array<ChunkKernel, sizeof...(Counts)> distinct_chunk_kernels(
    std::index_sequence<Counts...>) {
  return {&accumulate_distinct_chunk<Counts + 1>...};
}

// kChunkKernels[n - 1] handles a chunk of n terms; kDistinctChunkKernels[n - 1] one of n terms
// with n different flip masks.
constexpr auto kChunkKernels = chunk_kernels(std::make_index_sequence<kChunkTerms>{});
constexpr auto kDistinctChunkKernels =
    distinct_chunk_kernels(std::make_index_sequence<kChunkTerms>{});

// Orders the terms of `masks` by flip mask and cuts them into blocks of block_terms. The plan is a
// function of the masks and block_terms alone, so when both are those it was last built for it is
// kept as it is.
void build_plan(Plan& plan, std::span<const PauliMasks> masks, std::size_t block_terms) {
  const std::size_t count = masks.size();
  if (block_terms == plan.planned_block_terms &&
      std::equal(masks.begin(), masks.end(), plan.planned_masks.begin(),
                 plan.planned_masks.end())) {
    return;
  }
  plan.planned_block_terms = 0;  // no plan until this one is complete
  plan.order.resize(count);
  for (std::size_t t = 0; t < count; ++t) plan.order[t] = static_cast<std::uint32_t>(t);
  std::sort(plan.order.begin(), plan.order.end(), [masks](std::uint32_t a, std::uint32_t b) {
    return masks[a].flip_mask != masks[b].flip_mask ? masks[a].flip_mask < masks[b].flip_mask
                                                    : a < b;
  });
  plan.phase_masks.resize(count);
  plan.base_turns.resize(count);
  plan.flip_masks.resize(count);
  plan.blocks.clear();
  for (std::size_t pos = 0; pos < count; ++pos) {
    const PauliMasks& m = masks[plan.order[pos]];
    plan.phase_masks[pos] = m.phase_mask;
    plan.base_turns[pos] = m.base_quarter_turns;
    plan.flip_masks[pos] = m.flip_mask;
  }
  for (std::size_t pos = 0; pos < count; pos += block_terms) {
    plan.blocks.push_back(Block{static_cast<std::uint32_t>(pos),
                                static_cast<std::uint32_t>(std::min(count, pos + block_terms))});
  }
  plan.planned_masks.assign(masks.begin(), masks.end());
  plan.planned_block_terms = block_terms;
}

struct Geometry {
  std::uint64_t leaf_rows;
  std::uint64_t leaves_per_superleaf;
  std::uint64_t superleaves;
};

Geometry geometry_for(std::uint64_t dimension, std::size_t terms, std::uint64_t budget) {
  const std::uint64_t leaves = dimension > kAmplitudeGrain ? dimension / kAmplitudeGrain : 1;
  std::uint64_t superleaves = leaves;
  while (superleaves > 1 && superleaves * terms > budget) superleaves /= 2;
  return Geometry{dimension > kAmplitudeGrain ? kAmplitudeGrain : dimension, leaves / superleaves,
                  superleaves};
}

// The subtree sums of superleaf s for the terms of one block, written to plan.partial.
void run_item(Plan& plan, const EnergyKernels& kernels, const Geometry& g, const Complex* rows,
              const Complex* partners, std::uint64_t s, const Block& block) {
  const std::size_t count = block.end - block.begin;
  const std::uint64_t* pm = plan.phase_masks.data() + block.begin;
  const std::uint32_t* base = plan.base_turns.data() + block.begin;
  const std::uint64_t* term_flips = plan.flip_masks.data() + block.begin;
  // Per chunk, its distinct flip masks (terms are sorted by flip mask, so equal ones are
  // adjacent) and each term's slot among them. A chunk starting at term c keeps its flip masks at
  // flips + c: it has no more of them than terms.
  const std::size_t chunk_terms = kernels.energy_chunk_terms;
  std::uint64_t flips[kBlockTerms];
  std::size_t distinct[kBlockTerms];
  std::uint8_t slots[kBlockTerms];
  for (std::size_t c = 0; c < count; c += chunk_terms) {
    std::size_t& d = distinct[c];
    d = 0;
    for (std::size_t k = c; k < std::min(count, c + chunk_terms); ++k) {
      if (d == 0 || flips[c + d - 1] != term_flips[k]) flips[c + d++] = term_flips[k];
      slots[k] = static_cast<std::uint8_t>(d - 1);
    }
  }
  const EnergyChunkKernel energy_chunk = kernels.energy_chunk;
  EnergyScratch::Levels& levels = plan.levels.local();
  std::array<double, kBlockTerms> leaf;
  const std::uint64_t first_leaf = s * g.leaves_per_superleaf;
  for (std::uint64_t j = 0; j < g.leaves_per_superleaf; ++j) {
    const std::uint64_t b = (first_leaf + j) * g.leaf_rows;
    for (std::size_t c = 0; c < count; c += chunk_terms) {
      const std::size_t n = std::min(chunk_terms, count - c);
      const EnergyChunk piece{reinterpret_cast<const double*>(rows),
                              reinterpret_cast<const double*>(partners),
                              flips + c,
                              distinct[c],
                              slots + c,
                              pm + c,
                              base + c,
                              n};
      energy_chunk(piece, b, b + g.leaf_rows, leaf.data() + c);
    }
    // Binary counter: leaf j closes one subtree per trailing one bit of j (left + right).
    std::size_t level = 0;
    for (; (j >> level) & 1u; ++level) {
      for (std::size_t k = 0; k < count; ++k) leaf[k] = levels[level][k] + leaf[k];
    }
    levels[level] = leaf;
  }
  const std::size_t top = static_cast<std::size_t>(std::countr_zero(g.leaves_per_superleaf));
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t term = plan.order[block.begin + k];
    plan.partial[term * g.superleaves + s] = levels[top][k];
  }
}

// The upper part of the tree over one term's superleaf sums p[0 .. superleaves): one leaf per
// superleaf, so each leaf sum is -0.0 + p[s] = p[s].
double fold_superleaves(const double* p, std::uint64_t superleaves) {
  return SerialPolicy::tree_sum(0, superleaves, 1,
                                [p](std::uint64_t b, std::uint64_t) { return -0.0 + p[b]; });
}

template <class Policy>
double finish(const Plan& plan, const Geometry& g, const PauliSum& sum) {
  const double* partial = plan.partial.data();
  const PauliTerm* terms = sum.terms.data();
  const std::uint64_t superleaves = g.superleaves;
  return Policy::tree_sum(0, sum.terms.size(), kTermGrain, [=](std::uint64_t tb, std::uint64_t te) {
    double energy = -0.0;
    for (std::uint64_t t = tb; t < te; ++t) {
      const double term_sum = fold_superleaves(partial + t * superleaves, superleaves);
      energy += term_sum * terms[t].coefficient;
    }
    return energy;
  });
}

// The superleaf sums of every term into plan.partial, [term * superleaves + superleaf].
template <class Policy>
Geometry superleaf_sums(std::span<const PauliMasks> masks, const Complex* rows,
                        const Complex* partners, std::uint64_t dimension, Plan& plan,
                        std::uint64_t partial_budget, const EnergyKernels& kernels) {
  const std::size_t count = masks.size();
  const Geometry g = geometry_for(dimension, count, partial_budget);
  constexpr bool parallel = std::is_same_v<Policy, PoolPolicy>;
  std::size_t block_terms = kBlockTerms;
  while (parallel && block_terms > kernels.energy_min_block_terms &&
         g.superleaves * ((count + block_terms - 1) / block_terms) < kTargetItems) {
    block_terms /= 2;
  }
  build_plan(plan, masks, block_terms);

  plan.partial.resize(count * g.superleaves);
  const std::uint64_t blocks = plan.blocks.size();
  const std::uint64_t items = g.superleaves * blocks;
  const auto body = [&plan, &kernels, &g, rows, partners, blocks](std::uint64_t b,
                                                                  std::uint64_t e) {
    for (std::uint64_t item = b; item < e; ++item) {
      run_item(plan, kernels, g, rows, partners, item / blocks, plan.blocks[item % blocks]);
    }
  };
  Policy::for_each(0, items, 1, body);
  return g;
}

}  // namespace

void energy_chunk_baseline(const EnergyChunk& chunk, std::uint64_t b, std::uint64_t e,
                           double* out) {
  const std::size_t n = chunk.count;
  const ChunkKernel kernel =
      chunk.distinct == n ? kDistinctChunkKernels[n - 1] : kChunkKernels[n - 1];
  kernel(reinterpret_cast<const Complex*>(chunk.amps),
         reinterpret_cast<const Complex*>(chunk.partners), chunk.flips, chunk.distinct, chunk.slot,
         chunk.phase_masks, chunk.base_turns, b, e, out);
}

template <class Policy>
double grouped_expectation(const PauliSum& sum, const BraskState& state, EnergyScratch& plan,
                           std::uint64_t partial_budget, const EnergyKernels& kernels) {
  const std::uint64_t dimension = state.dimension();
  if (sum.terms.empty()) return -0.0;
  const std::size_t count = sum.terms.size();
  plan.masks.resize(count);
  for (std::size_t t = 0; t < count; ++t) {
    plan.masks[t] = phases_within_state(masks_of(sum.terms[t]), dimension);
    // In table order, so the first offending term is the one reported.
    check_partner_in_state(plan.masks[t], dimension);
  }
  const Complex* amps = state.amplitudes().data();
  const Geometry g =
      superleaf_sums<Policy>(plan.masks, amps, amps, dimension, plan, partial_budget, kernels);
  return finish<Policy>(plan, g, sum);
}

template <class Policy>
void grouped_term_sums(std::span<const PauliMasks> masks, const Complex* rows,
                       const Complex* partners, std::uint64_t dimension, EnergyScratch& plan,
                       std::span<double> out, std::uint64_t partial_budget,
                       const EnergyKernels& kernels) {
  if (masks.empty()) return;
  const Geometry g =
      superleaf_sums<Policy>(masks, rows, partners, dimension, plan, partial_budget, kernels);
  for (std::size_t t = 0; t < masks.size(); ++t) {
    out[t] = fold_superleaves(plan.partial.data() + t * g.superleaves, g.superleaves);
  }
}

template double grouped_expectation<SerialPolicy>(const PauliSum&, const BraskState&,
                                                  EnergyScratch&, std::uint64_t,
                                                  const EnergyKernels&);
template double grouped_expectation<PoolPolicy>(const PauliSum&, const BraskState&, EnergyScratch&,
                                                std::uint64_t, const EnergyKernels&);
template void grouped_term_sums<SerialPolicy>(std::span<const PauliMasks>, const Complex*,
                                              const Complex*, std::uint64_t, EnergyScratch&,
                                              std::span<double>, std::uint64_t,
                                              const EnergyKernels&);
template void grouped_term_sums<PoolPolicy>(std::span<const PauliMasks>, const Complex*,
                                            const Complex*, std::uint64_t, EnergyScratch&,
                                            std::span<double>, std::uint64_t, const EnergyKernels&);

double PauliSum::expectation_value(const BraskState& state, EnergyScratch& scratch,
                                   const EnergyKernels& kernels) const {
  return with_policy_for(state.dimension() * terms.size(), kPoolEnergyWork,
                         [&](auto policy) -> double {
                           return grouped_expectation<decltype(policy)>(
                               *this, state, scratch, kDefaultPartialBudget, kernels);
                         });
}

double PauliSum::expectation_value(const BraskState& state, EnergyScratch& scratch) const {
  return expectation_value(state, scratch, default_energy_kernels());
}

double PauliSum::expectation_value(const BraskState& state) const {
  EnergyScratch scratch;
  return expectation_value(state, scratch);
}

}  // namespace zelt
