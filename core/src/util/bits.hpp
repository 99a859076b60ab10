#pragma once

#include <bit>
#include <cstdint>

// Qubit q is bit q of a basis-state index; qubit 0 is the least significant bit. The kernels and
// the energy's masks build their indices with these helpers, so that the convention is written
// down once.
namespace zelt::bits {

// The mask of qubit q. Callers guarantee q < 64.
constexpr std::uint64_t bit(std::uint64_t q) { return std::uint64_t{1} << q; }

// 1 when an odd number of bits of x are set, else 0.
constexpr std::uint64_t parity(std::uint64_t x) {
  return static_cast<std::uint64_t>(std::popcount(x) & 1);
}

// index with a zero bit inserted at position q: the bits at and above q move up by one. Walking
// k = 0 .. 2^(n-1) - 1 through it visits, in increasing order, every index whose bit q is 0.
constexpr std::uint64_t insert_zero_bit(std::uint64_t k, std::uint64_t q) {
  const std::uint64_t low = bit(q) - 1;
  return ((k & ~low) << 1) | (k & low);
}

}  // namespace zelt::bits
