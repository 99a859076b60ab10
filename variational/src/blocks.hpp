#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

// The engine's sums over a state are taken in blocks: block b holds the rows whose top
// block_bits(n) bits are b. Each block's rows are summed alone, by the tree of tree_sum over their
// count in their own order, and the block sums are then added by a binary tree. A state spread
// over up to 2^block_bits(n) ranks gives each rank whole blocks, so a rank sums its own blocks and
// every rank adds all the block sums in the same tree: a sum has the same bits on every rank count,
// one process included.
namespace zelt::variational {

// Blocks are never smaller than 2^kMinBlockQubits rows, and there are at most 2^kMaxBlockBits of
// them (so a state spreads over at most 64 ranks).
inline constexpr std::uint64_t kMinBlockQubits = 10;
inline constexpr std::uint64_t kMaxBlockBits = 6;

inline std::uint64_t block_bits(std::uint64_t num_qubits) {
  return num_qubits > kMinBlockQubits ? std::min(kMaxBlockBits, num_qubits - kMinBlockQubits) : 0;
}

// The sum of values[0, count), count a power of two, halved recursively: left + right.
inline double block_tree(const double* values, std::uint64_t count) {
  if (count == 1) return values[0];
  const std::uint64_t half = count / 2;
  const double left = block_tree(values, half);
  return left + block_tree(values + half, half);
}

// C(a, b) for a, b <= 64 at [a * 65 + b] (zero for b > a); C(64, 32) fits in 64 bits.
inline const std::uint64_t* binomials() {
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

inline std::uint64_t low_mask(std::uint64_t bits) {
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// The bits of x at the set bits of mask, packed from the lowest up.
inline std::uint64_t compress(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t out = 0;
  for (std::uint64_t bit = 1; mask != 0; bit <<= 1, mask &= mask - 1) {
    if (x & mask & (~mask + 1)) out |= bit;
  }
  return out;
}

// A range [begin, end) of a walk's indices.
struct IndexRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - begin; }
};

// The rows of a space of n qubits cut into 2^bits blocks by their top bits.
struct BlockSpace {
  std::uint64_t num_qubits = 0;
  std::uint64_t bits = 0;

  std::uint64_t count() const { return std::uint64_t{1} << bits; }
  std::uint64_t shift() const { return num_qubits - bits; }
  std::uint64_t top() const { return low_mask(num_qubits) & ~low_mask(shift()); }

  // The rows expand(k, flip) | pattern (k ascending, pattern within flip) that lie in block b: a
  // contiguous range of k, empty when the block's bits disagree with the pattern. With flip 0 the
  // block's own rows, with flip a single bit the pairs of a wide string.
  IndexRange family(std::uint64_t flip, std::uint64_t pattern, std::uint64_t b) const {
    const std::uint64_t rows = b << shift();
    if (((rows ^ pattern) & flip & top()) != 0) return {};
    const std::uint64_t free = low_mask(num_qubits) & ~flip;
    const auto below = static_cast<std::uint64_t>(std::popcount(free & ~top()));
    const std::uint64_t first = compress(rows, free);
    return {first, first + (std::uint64_t{1} << below)};
  }

  // The same for the rows c | pattern of a sector walk: c among the bits of `free` (within n, no
  // flip bit) with `ones` of them set, in ascending order, indexed as sector_unrank reads them.
  IndexRange walk(std::uint64_t free, std::uint64_t ones, std::uint64_t flip, std::uint64_t pattern,
                  std::uint64_t b) const {
    const std::uint64_t rows = b << shift();
    if (((rows ^ pattern) & flip & top()) != 0) return {};
    const std::uint64_t fixed = rows & free & top();
    const auto fixed_ones = static_cast<std::uint64_t>(std::popcount(fixed));
    const auto below = static_cast<std::uint64_t>(std::popcount(free & ~top()));
    if (fixed_ones > ones || ones - fixed_ones > below) return {};
    const std::uint64_t rest = ones - fixed_ones;
    // The block's first combination has its other ones on the lowest free bits, whose terms in the
    // combinatorial number system are all zero; the fixed ones are the (rest + 1)-th and up.
    const std::uint64_t* binomial = binomials();
    std::uint64_t first = 0;
    std::uint64_t j = rest;
    for (std::uint64_t f = fixed; f != 0; f &= f - 1) {
      const auto x = static_cast<std::uint64_t>(std::popcount(free & ((f & (~f + 1)) - 1)));
      first += binomial[x * 65 + (++j)];
    }
    return {first, first + binomial[below * 65 + rest]};
  }
};

}  // namespace zelt::variational
