#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "exchange.hpp"
#include "observable/grouped_energy.hpp"
#include "state/entropy.hpp"
#include "util/parallel.hpp"
#include "zelt/core/observable/pauli_masks.hpp"
#include "zelt/distributed/distributed_state.hpp"

// The measures of a spread state. Each rank's block is a node of the sums' fixed halving tree
// (blocks are aligned and a power of two long), so a rank forms the subtree sums of its rows
// exactly as one process does; the ranks' subtree sums, gathered on every rank, are folded by the
// upper part of the tree. Blocks smaller than one leaf are gathered whole instead.
namespace zelt::distributed {
namespace {

// The part of the tree above `count` aligned subtrees of equal size (the ranks' blocks, or the
// rounds of one block), whose sums are values[k * stride]: one leaf per subtree.
double fold_upper_tree(const double* values, std::uint64_t count, std::uint64_t stride) {
  return SerialPolicy::tree_sum(0, count, 1, [values, stride](std::uint64_t k, std::uint64_t) {
    return -0.0 + values[k * stride];
  });
}

// The whole state on every rank, in the scratch's gathered state.
const BraskState& gather_whole(const DistributedState& state, Distribution& dist) {
  Distribution::Scratch& scratch = dist.scratch();
  const std::uint64_t n = state.layout().num_qubits;
  if (!scratch.gathered || scratch.gathered->num_qubits() != n) scratch.gathered.emplace(n);
  dist.comm().allgather(state.local_amplitudes(), scratch.gathered->mutable_amplitudes());
  return *scratch.gathered;
}

// The term's masks as seen from this rank's local indices: the phase bits of the global qubits
// are the rank's, the same on every row, so they move into the base quarter turns.
PauliMasks localise(PauliMasks m, const RankLayout& layout) {
  const std::uint64_t global_phase = m.phase_mask >> layout.local_qubits();
  const auto rank_parity = static_cast<std::uint32_t>(bits::parity(global_phase & layout.rank));
  m.base_quarter_turns = (m.base_quarter_turns + 2u * rank_parity) & 3u;
  m.phase_mask &= layout.local_dimension() - 1;
  return m;
}

}  // namespace

double expectation_value(const PauliSum& sum, const DistributedState& state, Distribution& dist,
                         const EnergyKernels& kernels) {
  const RankLayout& layout = state.layout();
  const std::uint64_t dimension = layout.local_dimension();
  const std::size_t count = sum.terms.size();
  if (count == 0) return -0.0;
  Distribution::Scratch& scratch = dist.scratch();
  if (dimension < kAmplitudeGrain) {
    return sum.expectation_value(gather_whole(state, dist), scratch.energy, kernels);
  }

  const std::uint64_t local_qubits = layout.local_qubits();
  scratch.masks.resize(count);
  scratch.order.clear();
  scratch.group_masks.clear();
  scratch.local_terms.clear();
  for (std::size_t t = 0; t < count; ++t) {
    const PauliMasks m = phases_within_state(masks_of(sum.terms[t]), bits::bit(layout.num_qubits));
    // In table order and against the whole state, so every rank reports the same first term.
    check_partner_in_state(m, bits::bit(layout.num_qubits));
    scratch.masks[t] = localise(m, layout);
    if ((m.flip_mask >> local_qubits) != 0) {
      scratch.order.push_back(static_cast<std::uint32_t>(t));
    } else {
      scratch.group_masks.push_back(scratch.masks[t]);
      scratch.local_terms.push_back(static_cast<std::uint32_t>(t));
    }
  }
  const Complex* amps = state.local_amplitudes().data();
  scratch.partial.resize(count);
  double* partial = scratch.partial.data();

  // Terms that flip no global qubit pair rows of this block only: the grouped evaluation of one
  // process over the block gives their subtree sums.
  scratch.group_sums.resize(scratch.local_terms.size());
  const auto term_sums = [&](const Complex* rows, const Complex* partners, std::uint64_t length) {
    with_policy_for(length * scratch.group_masks.size(), kPoolEnergyWork, [&](auto policy) {
      grouped_term_sums<decltype(policy)>(scratch.group_masks, rows, partners, length,
                                          scratch.energy, scratch.group_sums, kDefaultPartialBudget,
                                          kernels);
    });
  };
  term_sums(amps, amps, dimension);
  for (std::size_t j = 0; j < scratch.local_terms.size(); ++j) {
    partial[scratch.local_terms[j]] = scratch.group_sums[j];
  }

  // The others, one group per global part of the flip: its rows pair with the partner rank
  // (rank ^ global part), whose block comes over round by round. Every rank walks the groups in
  // the same order, and the pairs of one group are disjoint, so the exchanges match. Within a
  // group, terms whose flips agree above the round read the same partner round from the same rows.
  const PauliMasks* masks = scratch.masks.data();
  const auto global_part = [masks, local_qubits](std::uint32_t t) {
    return masks[t].flip_mask >> local_qubits;
  };
  const std::uint64_t round = dist.round_amplitudes();
  const std::uint64_t local_mask = dimension - 1;
  const auto round_part = [masks, local_mask, round](std::uint32_t t) {
    return (masks[t].flip_mask & local_mask) / round;
  };
  std::sort(scratch.order.begin(), scratch.order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (global_part(a) != global_part(b)) return global_part(a) < global_part(b);
    if (round_part(a) != round_part(b)) return round_part(a) < round_part(b);
    return a < b;
  });
  const std::uint32_t* order = scratch.order.data();
  const std::size_t grouped = scratch.order.size();
  for (std::size_t gb = 0; gb < grouped;) {
    const std::uint64_t global = global_part(order[gb]);
    std::size_t ge = gb;
    while (ge < grouped && global_part(order[ge]) == global) ++ge;
    // Only reached with more than one rank, where the exchange buffer exists.
    const std::uint64_t rounds = dimension / round;
    scratch.round_sums.resize((ge - gb) * rounds);
    double* round_sums = scratch.round_sums.data();
    const auto pair = [&](std::uint64_t first, std::span<const Complex>,
                          std::span<const Complex> theirs) {
      const std::uint64_t k = first / round;
      for (std::size_t sb = gb; sb < ge;) {
        const std::uint64_t high = round_part(order[sb]);
        std::size_t se = sb;
        while (se < ge && round_part(order[se]) == high) ++se;
        // Rows of round k ^ high pair with the partner's round k. Seen from the round, the phase
        // bits above it are the round's, the same on every row.
        const std::uint64_t rows = k ^ high;
        scratch.group_masks.clear();
        for (std::size_t pos = sb; pos < se; ++pos) {
          PauliMasks m = masks[order[pos]];
          const std::uint64_t above = m.phase_mask & (rows * round);
          m.base_quarter_turns =
              (m.base_quarter_turns + 2u * static_cast<std::uint32_t>(bits::parity(above))) & 3u;
          m.phase_mask &= round - 1;
          m.flip_mask &= round - 1;
          scratch.group_masks.push_back(m);
        }
        scratch.group_sums.resize(se - sb);
        term_sums(amps + rows * round, theirs.data(), round);
        for (std::size_t pos = sb; pos < se; ++pos) {
          round_sums[(pos - gb) * rounds + rows] = scratch.group_sums[pos - sb];
        }
        sb = se;
      }
    };
    exchange_rounds(dist, state.local_amplitudes(), layout.rank ^ global, Rounds::every(), pair);
    // Rounds are aligned subtrees of the block: fold them by the tree above them.
    for (std::size_t pos = gb; pos < ge; ++pos) {
      partial[order[pos]] = fold_upper_tree(round_sums + (pos - gb) * rounds, rounds, 1);
    }
    gb = ge;
  }

  const std::uint64_t ranks = layout.ranks();
  scratch.all_partials.resize(ranks * count);
  dist.comm().allgather(std::span<const double>(partial, count), scratch.all_partials);
  scratch.term_sums.resize(count);
  for (std::size_t t = 0; t < count; ++t) {
    scratch.term_sums[t] = fold_upper_tree(scratch.all_partials.data() + t, ranks, count);
  }
  const double* folded = scratch.term_sums.data();
  const PauliTerm* terms = sum.terms.data();
  // The tree over terms of one process, coefficient times term sum.
  return PoolPolicy::tree_sum(0, count, kTermGrain, [=](std::uint64_t tb, std::uint64_t te) {
    double energy = -0.0;
    for (std::uint64_t t = tb; t < te; ++t) energy += folded[t] * terms[t].coefficient;
    return energy;
  });
}

double entropy(const DistributedState& state, Distribution& dist) {
  const RankLayout& layout = state.layout();
  if (layout.local_dimension() < kAmplitudeGrain) {
    return gather_whole(state, dist).calculate_entropy();
  }
  // kEntropyGrain divides the block, so it is a node of the entropy's tree too.
  double partial = entropy_with<PoolPolicy>(state.local_block());
  std::vector<double>& all = dist.scratch().all_partials;
  all.resize(layout.ranks());
  dist.comm().allgather(std::span<const double>(&partial, 1), all);
  return fold_upper_tree(all.data(), layout.ranks(), 1);
}

}  // namespace zelt::distributed
