#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "blocks.hpp"
#include "passes.hpp"
#include "util/parallel.hpp"
#include "zelt/variational/generator.hpp"

// What the engine's evaluations on one process and on ranks share: how loops are cut into pieces
// and sums into blocks, and the walks of a sector.
namespace zelt::variational::parts {

// Runs body(b, e) over [0, count) as pieces, on the pool once `touched` amplitudes are worth it.
// Each index is handled once, by the same arithmetic wherever it runs.
template <class Body>
void for_pieces(std::uint64_t count, std::uint64_t touched, const Body& body) {
  with_policy_for(touched, kPoolKernelDimension,
                  [&](auto policy) { decltype(policy)::for_each(0, count, kKernelGrain, body); });
}

// The sums of leaf(b, e) over the ranges range_of(block) of every block of `space` (blocks.hpp)
// into out[block]: each block's tree runs on one thread, the blocks on the pool once `touched`
// amplitudes are worth it; a space of one block runs its tree on the pool instead.
template <class RangeOf, class Leaf>
void block_sums(const BlockSpace& space, std::uint64_t touched, const RangeOf& range_of,
                const Leaf& leaf, double* out) {
  if (space.bits == 0) {
    const IndexRange r = range_of(std::uint64_t{0});
    out[0] = with_policy_for(touched, kPoolKernelDimension, [&](auto policy) {
      return decltype(policy)::tree_sum(r.begin, r.end, kAmplitudeGrain, leaf);
    });
    return;
  }
  with_policy_for(touched, kPoolKernelDimension, [&](auto policy) {
    decltype(policy)::for_each(0, space.count(), 1, [&](std::uint64_t b, std::uint64_t e) {
      for (; b < e; ++b) {
        const IndexRange r = range_of(b);
        out[b] = SerialPolicy::tree_sum(r.begin, r.end, kAmplitudeGrain, leaf);
      }
    });
  });
}

// The blocked sum: the block sums added by block_tree.
template <class RangeOf, class Leaf>
double blocked_sum(const BlockSpace& space, std::uint64_t touched, const RangeOf& range_of,
                   const Leaf& leaf) {
  double sums[std::uint64_t{1} << kMaxBlockBits];
  block_sums(space, touched, range_of, leaf, sums);
  return block_tree(sums, space.count());
}

// The positions in an ascending list of rows of those in block b.
inline IndexRange list_block(const std::vector<std::uint64_t>& rows, const BlockSpace& space,
                             std::uint64_t b) {
  const auto at = [&](std::uint64_t row) {
    return static_cast<std::uint64_t>(std::lower_bound(rows.begin(), rows.end(), row) -
                                      rows.begin());
  };
  return {at(b << space.shift()), at((b + 1) << space.shift())};
}

// The diagonal group's values d(index) = sum_j (bit j of index ? -c_j : c_j), in string order.
inline void diagonal_values(const DiagonalGroup& d, double* values) {
  const std::uint32_t size = 1u << d.count;
  for (std::uint32_t index = 0; index < size; ++index) {
    double v = 0.0;
    for (std::uint32_t j = 0; j < d.count; ++j) {
      v += (index >> j) & 1u ? -d.coefficients[j] : d.coefficients[j];
    }
    values[index] = v;
  }
}

// The cosines and sines of angle * values[index] for the 2^count values of a diagonal group: the
// tables its rotation pass reads.
inline void diagonal_angles(const double* values, std::uint32_t count, double angle,
                            double* cos_table, double* sin_table) {
  for (std::uint32_t index = 0; index < (1u << count); ++index) {
    cos_table[index] = std::cos(angle * values[index]);
    sin_table[index] = std::sin(angle * values[index]);
  }
}

// Families of one pair group rotated in one sweep over the state (a double excitation has one; a
// single string over k flip bits 2^(k-1)).
inline constexpr std::uint32_t kFamilyBatch = 16;

// Rows of a group's family per tile: every family of a batch runs over a tile's rows while they
// are in the core's caches (2^11 rows of a group over f flip bits span 2^(11+f) amplitudes).
inline constexpr std::uint64_t kFamilyTile = std::uint64_t{1} << 11;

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
inline constexpr std::uint64_t kSectorGrain = 256;

// H applied to a state goes on the pool from this many row-term products (about a millisecond on
// one core): below it, a fork and join (and waking the workers) costs more than it saves, more so
// on a busy machine.
inline constexpr std::uint64_t kPoolApplyWork = std::uint64_t{1} << 22;

// The rows c | pattern of a family in a sector: c among the bits of `free` with `ones` of them set,
// in ascending order (the walk of rotate_family_in). Empty (count 0) when no such c exists.
struct SectorRows {
  SectorRows(std::uint64_t free_bits, std::int64_t ones) {
    const auto free_count = static_cast<std::uint32_t>(std::popcount(free_bits));
    if (ones < 0 || static_cast<std::uint64_t>(ones) > free_count) return;
    std::uint64_t rest = free_bits;
    low[0] = 0;
    for (std::uint32_t r = 0; r < free_count; ++r) {
      positions[r] = rest & (~rest + 1);
      low[r + 1] = low[r] | positions[r];
      rest &= rest - 1;
    }
    walk = SectorWalk{free_bits, free_count, static_cast<std::uint32_t>(ones),
                      positions, low,        binomials()};
    count = binomials()[free_count * 65 + walk.ones];
  }

  // The walk holds pointers into this object.
  SectorRows(const SectorRows&) = delete;
  SectorRows& operator=(const SectorRows&) = delete;

  // The walk's indices in block b of `space` for the family of `pattern` over `flip`.
  IndexRange block(const BlockSpace& space, std::uint64_t flip, std::uint64_t pattern,
                   std::uint64_t b) const {
    if (count == 0) return {};
    return space.walk(walk.free, walk.ones, flip, pattern, b);
  }

  std::uint64_t positions[64] = {};
  std::uint64_t low[65] = {};
  SectorWalk walk;
  std::uint64_t count = 0;
};

}  // namespace zelt::variational::parts
