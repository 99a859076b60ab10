#pragma once

#include <bit>
#include <cstdint>

// Qubit q is bit q of a basis-state index; qubit 0 is the least significant bit. The checks and
// the energy's masks build their indices with these helpers, so that the convention is written
// down once (the gate kernels' walks, compiled once per instruction-set variant, carry their own
// copy of the zero-bit insertion in gate_algebra.hpp).
namespace zelt::bits {

// The mask of qubit q. Callers guarantee q < 64.
constexpr std::uint64_t bit(std::uint64_t q) { return std::uint64_t{1} << q; }

// 1 when an odd number of bits of x are set, else 0.
constexpr std::uint64_t parity(std::uint64_t x) {
  return static_cast<std::uint64_t>(std::popcount(x) & 1);
}

}  // namespace zelt::bits
