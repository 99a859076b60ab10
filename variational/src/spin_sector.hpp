#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks.hpp"
#include "passes.hpp"

// The sector of fixed spin-up and spin-down electron counts of a Jordan-Wigner register in the
// order of even qubits spin-up, odd qubits spin-down, and the tables of its packed layout
// (PackedSpace): the strings of each spin, ascending, and their rank tables.
namespace zelt::variational::parts {

// The even bits of x packed from the lowest up (qubit 2k becomes bit k).
inline std::uint64_t even_bits_of(std::uint64_t x) {
  x &= 0x5555555555555555u;
  x = (x | (x >> 1)) & 0x3333333333333333u;
  x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Fu;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFu;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFu;
  return (x | (x >> 16)) & 0x00000000FFFFFFFFu;
}

// The inverse: bit k of x becomes qubit 2k.
inline std::uint64_t spread_to_even(std::uint64_t x) {
  x &= 0x00000000FFFFFFFFu;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFu;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFu;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Fu;
  x = (x | (x << 2)) & 0x3333333333333333u;
  return (x | (x << 1)) & 0x5555555555555555u;
}

inline constexpr std::uint64_t kEvenQubits = 0x5555555555555555u;

// Whether a family of a pair group (rows whose flip bits are `pattern`, partners with the flip
// bits complemented) pairs rows with as many set even bits and as many set odd bits.
inline bool keeps_spins(std::uint64_t flip, std::uint64_t pattern) {
  return 2 * std::popcount(pattern & kEvenQubits) == std::popcount(flip & kEvenQubits) &&
         2 * std::popcount(pattern & ~kEvenQubits) == std::popcount(flip & ~kEvenQubits);
}

// The sizes of the sector of a basis state's spin counts, by arithmetic alone.
struct SectorShape {
  std::uint64_t num_qubits = 0;
  std::uint64_t up_orbitals = 0;  // the even qubits
  std::uint64_t down_orbitals = 0;
  std::uint64_t up_electrons = 0;
  std::uint64_t down_electrons = 0;
  std::uint64_t num_up = 0;  // C(up_orbitals, up_electrons)
  std::uint64_t num_down = 0;
  std::uint64_t size = 0;  // num_up * num_down

  static SectorShape of(std::uint64_t num_qubits, std::uint64_t up_electrons,
                        std::uint64_t down_electrons) {
    SectorShape s;
    s.num_qubits = num_qubits;
    s.up_orbitals = (num_qubits + 1) / 2;
    s.down_orbitals = num_qubits / 2;
    s.up_electrons = up_electrons;
    s.down_electrons = down_electrons;
    const std::uint64_t* binomial = binomials();
    s.num_up = up_electrons <= s.up_orbitals ? binomial[s.up_orbitals * 65 + up_electrons] : 0;
    s.num_down =
        down_electrons <= s.down_orbitals ? binomial[s.down_orbitals * 65 + down_electrons] : 0;
    // Each factor is at most C(29, 14) < 2^27, so the product fits.
    s.size = s.num_up * s.num_down;
    return s;
  }
  static SectorShape of_start(std::uint64_t num_qubits, std::uint64_t start) {
    return of(num_qubits, static_cast<std::uint64_t>(std::popcount(start & kEvenQubits)),
              static_cast<std::uint64_t>(std::popcount(start & ~kEvenQubits)));
  }

  // Bits of a spin's rank table's low part.
  static std::uint32_t low_bits(std::uint64_t orbitals) {
    return static_cast<std::uint32_t>((orbitals + 1) / 2);
  }
  static std::uint64_t table_entries(std::uint64_t orbitals, std::uint64_t ones) {
    const std::uint32_t low = low_bits(orbitals);
    return (std::uint64_t{1} << low) + (std::uint64_t{1} << (orbitals - low)) * (ones + 1);
  }
  // The bytes of the tables: the strings (compressed and on the register's qubits) and the ranks.
  std::uint64_t table_bytes() const {
    return 16 * (num_up + num_down) + 4 * (table_entries(up_orbitals, up_electrons) +
                                           table_entries(down_orbitals, down_electrons));
  }

  // "C(a, b) up strings x C(c, d) down strings = N amplitudes".
  std::string text() const {
    return std::to_string(num_up) + " spin-up strings (C(" + std::to_string(up_orbitals) + ", " +
           std::to_string(up_electrons) + ")) x " + std::to_string(num_down) +
           " spin-down strings (C(" + std::to_string(down_orbitals) + ", " +
           std::to_string(down_electrons) + ")) = " + std::to_string(size) + " amplitudes";
  }
};

// The strings of `ones` set bits among `orbitals` bits, ascending, and their rank tables.
struct SpinStrings {
  SpinStrings(std::uint64_t orbitals, std::uint64_t ones, bool odd_qubits) {
    const std::uint64_t* binomial = binomials();
    const std::uint64_t count = binomial[orbitals * 65 + ones];
    strings.reserve(count);
    full.reserve(count);
    std::uint64_t x = low_mask(ones);
    for (std::uint64_t r = 0; r < count; ++r) {
      strings.push_back(x);
      full.push_back(spread_to_even(x) << (odd_qubits ? 1 : 0));
      if (x == 0) break;
      // The next integer with as many set bits.
      const std::uint64_t lowest = x & (~x + 1);
      const std::uint64_t ripple = x + lowest;
      x = ripple | (((x ^ ripple) >> 2) / lowest);
    }
    const std::uint32_t low_bits = SectorShape::low_bits(orbitals);
    const std::uint64_t high_count = std::uint64_t{1} << (orbitals - low_bits);
    low.assign(std::uint64_t{1} << low_bits, 0);
    high.assign(high_count * (ones + 1), 0);
    // rank(x) = sum over the set bits of x, the j-th lowest at position p, of C(p, j).
    for (std::uint64_t v = 0; v < low.size(); ++v) {
      std::uint64_t sum = 0, j = 0;
      for (std::uint64_t rest = v; rest != 0; rest &= rest - 1) {
        sum += binomial[static_cast<std::uint64_t>(std::countr_zero(rest)) * 65 + (++j)];
      }
      low[v] = static_cast<std::uint32_t>(j <= ones ? sum : 0);
    }
    for (std::uint64_t v = 0; v < high_count; ++v) {
      for (std::uint64_t before = 0; before <= ones; ++before) {
        std::uint64_t sum = 0, j = before;
        for (std::uint64_t rest = v; rest != 0; rest &= rest - 1) {
          sum += binomial[(low_bits + static_cast<std::uint64_t>(std::countr_zero(rest))) * 65 +
                          (++j)];
        }
        high[v * (ones + 1) + before] = static_cast<std::uint32_t>(j <= ones ? sum : 0);
      }
    }
    ranks = StringRanks{low.data(), high.data(), low_bits, static_cast<std::uint32_t>(ones + 1),
                        static_cast<std::uint32_t>(ones)};
  }

  // The ranks point into this object.
  SpinStrings(const SpinStrings&) = delete;
  SpinStrings& operator=(const SpinStrings&) = delete;

  std::uint64_t rank(std::uint64_t x) const {
    const std::uint64_t l = x & low_mask(ranks.low_bits);
    return std::uint64_t{low[l]} + high[(x >> ranks.low_bits) * ranks.stride +
                                        static_cast<std::uint64_t>(std::popcount(l))];
  }

  std::vector<std::uint64_t> strings;
  std::vector<std::uint64_t> full;
  std::vector<std::uint32_t> low;
  std::vector<std::uint32_t> high;
  StringRanks ranks;
};

// A sector's tables.
struct SpinSector {
  explicit SpinSector(const SectorShape& s)
      : shape(s),
        up(s.up_orbitals, s.up_electrons, false),
        down(s.down_orbitals, s.down_electrons, true) {}

  PackedSpace space() const {
    return PackedSpace{shape.num_up,   shape.num_down,   up.strings.data(), down.strings.data(),
                       up.full.data(), down.full.data(), up.ranks,          down.ranks};
  }
  // The packed index of a basis state of the sector.
  std::uint64_t index_of(std::uint64_t basis) const {
    return up.rank(even_bits_of(basis)) * shape.num_down + down.rank(even_bits_of(basis >> 1));
  }

  SectorShape shape;
  SpinStrings up;
  SpinStrings down;
};

}  // namespace zelt::variational::parts
