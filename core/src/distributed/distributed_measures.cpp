#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "zelt/core/distributed/distributed_state.hpp"
#include "zelt/core/observable/pauli_masks.hpp"
#include "zelt/core/state/entropy.hpp"
#include "zelt/core/util/parallel.hpp"

// The measures of a spread state. Each rank's block is a node of the sums' fixed halving tree
// (blocks are aligned and a power of two long), so a rank forms the subtree sums of its rows
// exactly as one process does; the ranks' subtree sums, gathered on every rank, are folded by the
// upper part of the tree. Blocks smaller than one leaf are gathered whole instead.
namespace zelt::distributed {
namespace {

// The upper part of the tree over the ranks' subtree sums values[r * stride], r < ranks.
double fold_over_ranks(const double* values, std::uint64_t ranks, std::uint64_t stride) {
  return SerialPolicy::tree_sum(0, ranks, 1, [values, stride](std::uint64_t r, std::uint64_t) {
    return -0.0 + values[r * stride];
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
  m.base_quarter_turns =
      (m.base_quarter_turns + 2u * static_cast<std::uint32_t>(bits::parity(global_phase & layout.rank))) & 3u;
  m.phase_mask &= layout.local_dimension() - 1;
  return m;
}

// v_t(i) for phase i^quarter_turns.
double row_value(const Complex& ai, const Complex& aj, std::uint32_t quarter_turns) {
  switch (quarter_turns) {
    case 0: return value_for_phase_one(ai, aj);
    case 1: return value_for_phase_i(ai, aj);
    case 2: return -value_for_phase_one(ai, aj);
    default: return value_for_phase_minus_i(ai, aj);
  }
}

// S_t over local rows [first, first + count) whose partners, at local index row ^ flip, are read
// from `partner` at (row - first) ^ low, low being the flip's bits below the round.
double round_sum(const PauliMasks& m, const Complex* amps, const Complex* partner,
                 std::uint64_t first, std::uint64_t count, std::uint64_t low) {
  return PoolPolicy::tree_sum(0, count, kAmplitudeGrain, [&](std::uint64_t b, std::uint64_t e) {
    double sum = -0.0;
    for (std::uint64_t i = b; i < e; ++i) {
      const std::uint64_t row = first + i;
      const std::uint32_t turns =
          (m.base_quarter_turns + 2u * static_cast<std::uint32_t>(bits::parity(row & m.phase_mask))) &
          3u;
      sum += row_value(amps[row], partner[i ^ low], turns);
    }
    return sum;
  });
}

}  // namespace

double expectation_value(const PauliSum& sum, const DistributedState& state, Distribution& dist) {
  const RankLayout& layout = state.layout();
  const std::uint64_t dimension = layout.local_dimension();
  const std::size_t count = sum.terms.size();
  if (count == 0) return -0.0;
  if (dimension < kAmplitudeGrain) {
    return sum.expectation_value(gather_whole(state, dist), dist.scratch().energy);
  }

  Distribution::Scratch& scratch = dist.scratch();
  scratch.masks.resize(count);
  scratch.order.clear();
  for (std::size_t t = 0; t < count; ++t) {
    const PauliMasks m = masks_of(sum.terms[t]);
    // In table order and against the whole state, so every rank reports the same first term.
    check_partner_in_state(m, bits::bit(layout.num_qubits));
    scratch.masks[t] = localise(m, layout);
    if ((m.flip_mask >> layout.local_qubits()) != 0) scratch.order.push_back(static_cast<std::uint32_t>(t));
  }
  const std::uint64_t local_qubits = layout.local_qubits();
  const PauliMasks* masks = scratch.masks.data();
  std::sort(scratch.order.begin(), scratch.order.end(), [masks, local_qubits](std::uint32_t a, std::uint32_t b) {
    const std::uint64_t ga = masks[a].flip_mask >> local_qubits, gb = masks[b].flip_mask >> local_qubits;
    return ga != gb ? ga < gb : a < b;
  });

  const Complex* amps = state.local_amplitudes().data();
  double* partial = (scratch.partial.resize(count), scratch.partial.data());
  // Terms that flip no global qubit pair rows of this block only.
  PoolPolicy::for_each(0, count, 1, [&](std::uint64_t tb, std::uint64_t te) {
    for (std::uint64_t t = tb; t < te; ++t) {
      const PauliMasks& m = masks[t];
      if ((m.flip_mask >> local_qubits) != 0) continue;
      partial[t] = round_sum(m, amps, amps, 0, dimension, m.flip_mask);
    }
  });

  // The others, one group per global part of the flip: its rows pair with the partner rank
  // (rank ^ global part), whose block comes over round by round. Every rank walks the groups in
  // the same order, and the pairs of one group are disjoint, so the exchanges match.
  const std::uint32_t* order = scratch.order.data();
  for (std::size_t gb = 0; gb < scratch.order.size();) {
    const std::uint64_t global = masks[order[gb]].flip_mask >> local_qubits;
    // Only reached with more than one rank, where the exchange buffer exists.
    const std::uint64_t chunk = dist.chunk();
    const std::uint64_t rounds = dimension / chunk;
    std::size_t ge = gb;
    while (ge < scratch.order.size() && (masks[order[ge]].flip_mask >> local_qubits) == global) ++ge;
    scratch.chunk_sums.resize((ge - gb) * rounds);
    double* chunk_sums = scratch.chunk_sums.data();
    const std::uint64_t partner = layout.rank ^ global;
    for (std::uint64_t k = 0; k < rounds; ++k) {
      std::span<Complex> theirs = dist.exchange_buffer().first(chunk);
      dist.comm().exchange({amps + k * chunk, chunk}, theirs, static_cast<int>(partner));
      const Complex* received = theirs.data();
      PoolPolicy::for_each(gb, ge, 1, [&](std::uint64_t pb, std::uint64_t pe) {
        for (std::uint64_t pos = pb; pos < pe; ++pos) {
          const PauliMasks& m = masks[order[pos]];
          const std::uint64_t flip = m.flip_mask & (dimension - 1);
          // Rows of round k ^ (flip / chunk) have their partners in the partner's round k.
          const std::uint64_t rows = k ^ (flip / chunk);
          chunk_sums[(pos - gb) * rounds + rows] =
              round_sum(m, amps, received, rows * chunk, chunk, flip & (chunk - 1));
        }
      });
    }
    // Rounds are aligned subtrees of the block: fold them by the tree above them.
    for (std::size_t pos = gb; pos < ge; ++pos) {
      partial[order[pos]] = fold_over_ranks(chunk_sums + (pos - gb) * rounds, rounds, 1);
    }
    gb = ge;
  }

  const std::uint64_t ranks = layout.ranks();
  scratch.all_partials.resize(ranks * count);
  dist.comm().allgather(std::span<const double>(partial, count), scratch.all_partials);
  scratch.term_sums.resize(count);
  for (std::size_t t = 0; t < count; ++t) {
    scratch.term_sums[t] = fold_over_ranks(scratch.all_partials.data() + t, ranks, count);
  }
  const double* term_sums = scratch.term_sums.data();
  const PauliTerm* terms = sum.terms.data();
  return PoolPolicy::tree_sum(0, count, kTermGrain, [=](std::uint64_t tb, std::uint64_t te) {
    double energy = -0.0;
    for (std::uint64_t t = tb; t < te; ++t) energy += term_sums[t] * terms[t].coefficient;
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
  return fold_over_ranks(all.data(), layout.ranks(), 1);
}

}  // namespace zelt::distributed
