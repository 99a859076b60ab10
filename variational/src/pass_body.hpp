#pragma once

// The passes written once; pass_kernels.cpp includes this for the baseline and each variant's
// translation unit defines ZELT_PASS_VARIANT to its namespace name first. Nothing here calls code
// defined elsewhere, so a copy compiled for one target never stands in for another's.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "passes.hpp"
#include "zelt/core/state/complex.hpp"

#if !defined(ZELT_PASS_VARIANT)
#define ZELT_PASS_VARIANT baseline
#define ZELT_PASS_ISA Isa::Baseline
#endif

namespace zelt::variational::ZELT_PASS_VARIANT {
namespace {

inline std::uint64_t parity_of(std::uint64_t x) {
  return static_cast<std::uint64_t>(std::popcount(x) & 1);
}

// k with a zero bit inserted at every set bit of `mask`, lowest first: the k-th index whose bits in
// mask are all clear.
inline std::uint64_t expand(std::uint64_t k, std::uint64_t mask) {
  while (mask != 0) {
    const std::uint64_t bit = mask & (~mask + 1);
    const std::uint64_t low = k & (bit - 1);
    k = ((k - low) << 1) | low;
    mask &= mask - 1;
  }
  return k;
}

// The index after i (whose bits in mask are clear) with the same property.
inline std::uint64_t next_clear(std::uint64_t i, std::uint64_t mask) {
  return ((i | mask) + 1) & ~mask;
}

// (c a - i g b): the rotation of one amplitude of a pair by its partner. A product subtracted is
// written as the product with a negated factor added, so that no lane pattern invites a fused
// multiply-subtract.
inline Complex rotate_one(const Complex& a, const Complex& b, double c, double gr, double gi) {
  return Complex{c * a.re + gr * b.im + gi * b.re, c * a.im + gr * -b.re + gi * b.im};
}

// Im(conj(l) w k) for a row l of the bra, k of the ket and weight w.
inline double im_element(const Complex& l, const Complex& k, double wr, double wi) {
  const double zr = wr * k.re + wi * -k.im;
  const double zi = wr * k.im + wi * k.re;
  return l.re * zi + l.im * -zr;
}

// The combination of the walk at index t of the ascending order (the combinatorial number
// system: t = sum_j C(x_j, j) over its set positions x_1 < ... < x_ones).
inline std::uint64_t sector_unrank(const SectorWalk& w, std::uint64_t t) {
  std::uint64_t c = 0;
  std::uint32_t x = w.free_count;
  for (std::uint32_t j = w.ones; j > 0; --j) {
    do --x;
    while (w.binomial[x * 65 + j] > t);
    t -= w.binomial[x * 65 + j];
    c |= w.positions[x];
  }
  return c;
}

// The combination after c: its lowest run of set bits moves up by one free position and all but
// one of them drop to the lowest free positions (the next integer of as many bits, within free).
inline std::uint64_t sector_next(const SectorWalk& w, std::uint64_t c) {
  const std::uint64_t lowest = c & (~c + 1);
  const std::uint64_t moved = ((c | ~w.free) + lowest) & w.free;
  return moved | w.low[std::popcount(moved ^ c) - 2];
}

inline void rotate_pair(Complex* amps, const FamilyRotation& f, std::uint64_t i) {
  const std::uint64_t j = i ^ f.flip;
  const bool odd = parity_of(i & f.outside) != 0;
  const double gr = odd ? -f.g_re : f.g_re;
  const double gi = odd ? -f.g_im : f.g_im;
  const Complex a = amps[i], b = amps[j];
  amps[i] = rotate_one(a, b, f.c, gr, gi);
  amps[j] = rotate_one(b, a, f.c, gr, -gi);
}

inline double pair_element(const Complex* bra, const Complex* ket, const FamilyWeight& f,
                           std::uint64_t i, double sum) {
  const std::uint64_t j = i ^ f.flip;
  const bool odd = parity_of(i & f.outside) != 0;
  const double wr = odd ? -f.w_re : f.w_re;
  const double wi = odd ? -f.w_im : f.w_im;
  sum += im_element(bra[i], ket[j], wr, wi);
  sum += im_element(bra[j], ket[i], wr, -wi);
  return sum;
}

// rotate_pair over `count` rows in a row, a[t] with its partner b[t], all with the same sign: the
// same products and additions, in a loop the compiler may vectorise. a and b never overlap (they
// differ in a flip bit above the run).
inline void rotate_run(Complex* __restrict a, Complex* __restrict b, std::uint64_t count, double c,
                       double gr, double gi) {
  for (std::uint64_t t = 0; t < count; ++t) {
    const Complex x = a[t], y = b[t];
    a[t] = rotate_one(x, y, c, gr, gi);
    b[t] = rotate_one(y, x, c, gr, -gi);
  }
}

// Rows of a family are contiguous in runs as long as its lowest flip bit's value; runs this long
// and longer go through rotate_run.
inline constexpr std::uint64_t kMinRun = 4;

// The block walk: families whose rows do not come in runs of kMinRun with one sign. Their flip
// bits below kBlock amplitudes (low) put the rows at the same offsets of every block whose flip
// bits above it (high) are the pattern's, and each pair's arithmetic runs on vector lanes: one
// amplitude is two lanes (re, im), and kWidePairs pairs of a block are rotated at once.
inline constexpr std::uint64_t kBlock = 16;

#if defined(__AVX512F__)
inline constexpr std::uint64_t kWidePairs = 4;
#elif defined(__AVX2__)
inline constexpr std::uint64_t kWidePairs = 2;
#else
inline constexpr std::uint64_t kWidePairs = 1;
#endif

typedef double Lanes __attribute__((vector_size(16)));
typedef double Wide __attribute__((vector_size(16 * kWidePairs)));

inline Lanes load_lanes(const Complex* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_lanes(Complex* p, Lanes v) { std::memcpy(static_cast<void*>(p), &v, sizeof v); }

// The amplitudes at p + at[0], p + at[1], ... as one vector, and back.
inline Wide gather(const Complex* p, const std::uint64_t* at) {
#if defined(__AVX512F__)
  const auto low =
      __builtin_shufflevector(load_lanes(p + at[0]), load_lanes(p + at[1]), 0, 1, 2, 3);
  const auto high =
      __builtin_shufflevector(load_lanes(p + at[2]), load_lanes(p + at[3]), 0, 1, 2, 3);
  return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
#elif defined(__AVX2__)
  return __builtin_shufflevector(load_lanes(p + at[0]), load_lanes(p + at[1]), 0, 1, 2, 3);
#else
  return load_lanes(p + at[0]);
#endif
}

inline void scatter(Complex* p, const std::uint64_t* at, Wide v) {
#if defined(__AVX512F__)
  store_lanes(p + at[0], __builtin_shufflevector(v, v, 0, 1));
  store_lanes(p + at[1], __builtin_shufflevector(v, v, 2, 3));
  store_lanes(p + at[2], __builtin_shufflevector(v, v, 4, 5));
  store_lanes(p + at[3], __builtin_shufflevector(v, v, 6, 7));
#elif defined(__AVX2__)
  store_lanes(p + at[0], __builtin_shufflevector(v, v, 0, 1));
  store_lanes(p + at[1], __builtin_shufflevector(v, v, 2, 3));
#else
  store_lanes(p + at[0], v);
#endif
}

// Each amplitude's re and im exchanged.
inline Wide swapped(Wide v) {
#if defined(__AVX512F__)
  return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
#elif defined(__AVX2__)
  return __builtin_shufflevector(v, v, 1, 0, 3, 2);
#else
  return __builtin_shufflevector(v, v, 1, 0);
#endif
}

// rotate_pair's factors on lanes: rotate_one(a, b, c, gr, gi) is, lane for lane,
// c (a.re, a.im) + (gr, -gr) (b.im, b.re) + (gi, gi) (b.re, b.im), its products and sums in its
// order (gr * -b.re and -gr * b.re are one product); the partner's takes -gi for gi.
struct WideFactors {
  Wide c, swap, row, partner;
};

inline void set_pair_factors(WideFactors& w, std::uint64_t lane, double c, double gr, double gi) {
  w.c[2 * lane] = w.c[2 * lane + 1] = c;
  w.swap[2 * lane] = gr;
  w.swap[2 * lane + 1] = -gr;
  w.row[2 * lane] = w.row[2 * lane + 1] = gi;
  w.partner[2 * lane] = w.partner[2 * lane + 1] = -gi;
}

inline void rotate_wide(Complex* rows, Complex* partners, const std::uint64_t* at,
                        const WideFactors& w) {
  const Wide a = gather(rows, at), b = gather(partners, at);
  scatter(rows, at, w.c * a + w.swap * swapped(b) + w.row * b);
  scatter(partners, at, w.c * b + w.swap * swapped(a) + w.partner * a);
}

// The offsets below kBlock whose bits in Low are clear, ascending.
template <std::uint64_t Low>
struct BlockOffsets {
  static constexpr std::uint64_t count = kBlock >> std::popcount(Low);
  std::uint64_t at[count];
  constexpr BlockOffsets() : at() {
    for (std::uint64_t j = 0, r = 0; j < count; ++j, r = ((r | Low) + 1) & ~Low) at[j] = r;
  }
};

// A pair whose row and partner are neighbours in one cache line, as one vector of four lanes
// (the lower address first): each half is rotated by the other, both exchanged as one vector.
typedef double Neighbours __attribute__((vector_size(32)));

// Rows [k, end) of a family whose flip bits are Low (1 or 3) and whose partners follow their
// rows: both halves of a pair take rotate_one's lanes, c (x) + (gr, -gr) (y.im, y.re) +
// (+-gi, +-gi) (y.re, y.im) with y the other half, +gi on the row's half and -gi on the
// partner's.
template <std::uint64_t Low>
void rotate_adjacent_pairs(Complex* amps, const FamilyRotation& f, std::uint64_t k,
                           std::uint64_t end) {
  static constexpr BlockOffsets<Low> kOffsets{};
  constexpr std::uint64_t per_block = BlockOffsets<Low>::count;
  const Neighbours c{f.c, f.c, f.c, f.c};
  Neighbours swap[per_block], other[per_block];
  for (std::uint64_t j = 0; j < per_block; ++j) {
    const bool odd = parity_of(kOffsets.at[j] & f.outside) != 0;
    const double gr = odd ? -f.g_re : f.g_re, gi = odd ? -f.g_im : f.g_im;
    swap[j] = Neighbours{gr, -gr, gr, -gr};
    other[j] = Neighbours{gi, gi, -gi, -gi};
  }
  Complex* block = amps + (k / per_block) * kBlock + (f.pattern & Low);
  for (; k < end; k += per_block, block += kBlock) {
    for (std::uint64_t j = 0; j < per_block; ++j) {
      Neighbours x;
      std::memcpy(&x, block + kOffsets.at[j], sizeof x);
      const Neighbours y = __builtin_shufflevector(x, x, 2, 3, 0, 1);
      const Neighbours y_swapped = __builtin_shufflevector(x, x, 3, 2, 1, 0);
      x = c * x + swap[j] * y_swapped + other[j] * y;
      std::memcpy(static_cast<void*>(block + kOffsets.at[j]), &x, sizeof x);
    }
  }
}

// Rows [k, end) of the family, whole blocks of it, its flip bits below kBlock being Low. Row
// r + (pattern & Low) of block b (an offset r of BlockOffsets) pairs with row
// r + ((pattern & Low) ^ Low) of block b ^ high, and its sign is the block's parity against the
// outside bits times the offset's.
template <std::uint64_t Low>
void rotate_blocks_of(Complex* amps, const FamilyRotation& f, std::uint64_t k, std::uint64_t end) {
  static constexpr BlockOffsets<Low> kOffsets{};
  constexpr std::uint64_t per_block = BlockOffsets<Low>::count;
  constexpr std::uint64_t width = per_block < kWidePairs ? 1 : kWidePairs;
  const std::uint64_t high = f.flip & ~(kBlock - 1);
  WideFactors factors[2][per_block / width] = {};  // by the block's parity
  for (std::uint64_t j = 0; j < per_block; ++j) {
    const std::uint64_t odd = parity_of(kOffsets.at[j] & f.outside);
    set_pair_factors(factors[odd][j / width], j % width, f.c, f.g_re, f.g_im);
    set_pair_factors(factors[odd ^ 1][j / width], j % width, f.c, -f.g_re, -f.g_im);
  }
  // The family's masks as locals: the stores to the state cannot change them.
  const std::uint64_t skip = high | (kBlock - 1), outside = f.outside;
  const std::uint64_t pattern_high = f.pattern & high, row_offset = f.pattern & Low;
  const std::uint64_t partner_offset = row_offset ^ Low;
  const auto rotate_block = [&](Complex* rows, Complex* partners,
                                const WideFactors* signed_factors) {
    if constexpr (width == kWidePairs) {
      for (std::uint64_t g = 0; g < per_block / width; ++g) {
        rotate_wide(rows, partners, kOffsets.at + g * width, signed_factors[g]);
      }
    } else {
      // Fewer rows in a block than a vector holds: pair by pair on the lowest lanes.
      for (std::uint64_t j = 0; j < per_block; ++j) {
        const WideFactors& w = signed_factors[j];
        const Complex a = rows[kOffsets.at[j]], b = partners[kOffsets.at[j]];
        rows[kOffsets.at[j]] = rotate_one(a, b, w.c[0], w.swap[0], w.row[0]);
        partners[kOffsets.at[j]] = rotate_one(b, a, w.c[0], w.swap[0], -w.row[0]);
      }
    }
  };
  if (high == 0 && (outside & ~(kBlock - 1)) == 0) {
    // Every block holds its partners and has one sign: the blocks follow each other.
    if constexpr (Low == 1 || Low == 3) {
      if (row_offset + 1 == partner_offset) {
        rotate_adjacent_pairs<Low>(amps, f, k, end);
        return;
      }
    }
    Complex* rows = amps + (k / per_block) * kBlock + row_offset;
    Complex* partners = amps + (k / per_block) * kBlock + partner_offset;
    for (; k < end; k += per_block, rows += kBlock, partners += kBlock) {
      rotate_block(rows, partners, factors[0]);
    }
    return;
  }
  for (std::uint64_t block = expand(k / per_block, skip); k < end;
       k += per_block, block = next_clear(block, skip)) {
    const std::uint64_t row = block | pattern_high;
    rotate_block(amps + (row | row_offset), amps + ((row ^ high) | partner_offset),
                 factors[parity_of(row & outside)]);
  }
}

template <std::size_t... Low>
constexpr auto block_walks(std::index_sequence<Low...>) {
  return std::array<void (*)(Complex*, const FamilyRotation&, std::uint64_t, std::uint64_t),
                    kBlock>{&rotate_blocks_of<Low>...};
}

inline constexpr auto kBlockWalks = block_walks(std::make_index_sequence<kBlock>{});

// rotate_family by the block walk; rows before the piece's first whole block and after its last
// go pair by pair.
void rotate_blocks(Complex* amps, const FamilyRotation& f, std::uint64_t kb, std::uint64_t ke) {
  const std::uint64_t low = f.flip & (kBlock - 1);
  const std::uint64_t per_block = kBlock >> std::popcount(low);
  std::uint64_t k = kb;
  std::uint64_t base = expand(kb, f.flip);
  for (; k < ke && k % per_block != 0; ++k, base = next_clear(base, f.flip)) {
    rotate_pair(amps, f, base | f.pattern);
  }
  const std::uint64_t whole_end = ke - ke % per_block;
  if (k < whole_end) {
    kBlockWalks[low](amps, f, k, whole_end);
    k = whole_end;
    base = expand(k, f.flip);
  }
  for (; k < ke; ++k, base = next_clear(base, f.flip)) rotate_pair(amps, f, base | f.pattern);
}

void rotate_family(Complex* amps, const FamilyRotation& f, std::uint64_t kb, std::uint64_t ke) {
  const std::uint64_t run = f.flip & (~f.flip + 1);
  if (run >= kMinRun && (f.outside & (run - 1)) == 0) {
    // Below the lowest flip bit, k and its row share their bits, and no phase bit lies there, so
    // a run of rows has one sign.
    std::uint64_t base = expand(kb, f.flip);
    for (std::uint64_t k = kb; k < ke;) {
      const std::uint64_t count = std::min(ke - k, run - (k & (run - 1)));
      const std::uint64_t i = base | f.pattern;
      const bool odd = parity_of(i & f.outside) != 0;
      rotate_run(amps + i, amps + (i ^ f.flip), count, f.c, odd ? -f.g_re : f.g_re,
                 odd ? -f.g_im : f.g_im);
      k += count;
      base = next_clear(base + (count - 1), f.flip);
    }
    return;
  }
  rotate_blocks(amps, f, kb, ke);
}

double family_element(const Complex* bra, const Complex* ket, const FamilyWeight& f,
                      std::uint64_t kb, std::uint64_t ke) {
  double sum = -0.0;
  std::uint64_t base = expand(kb, f.flip);
  for (std::uint64_t k = kb; k < ke; ++k, base = next_clear(base, f.flip)) {
    sum = pair_element(bra, ket, f, base | f.pattern, sum);
  }
  return sum;
}

void rotate_family_in(Complex* amps, const FamilyRotation& f, const SectorWalk& w, std::uint64_t kb,
                      std::uint64_t ke) {
  std::uint64_t c = sector_unrank(w, kb);
  for (std::uint64_t k = kb; k < ke; ++k) {
    if (k != kb) c = sector_next(w, c);
    rotate_pair(amps, f, c | f.pattern);
  }
}

double family_element_in(const Complex* bra, const Complex* ket, const FamilyWeight& f,
                         const SectorWalk& w, std::uint64_t kb, std::uint64_t ke) {
  double sum = -0.0;
  std::uint64_t c = sector_unrank(w, kb);
  for (std::uint64_t k = kb; k < ke; ++k) {
    if (k != kb) c = sector_next(w, c);
    sum = pair_element(bra, ket, f, c | f.pattern, sum);
  }
  return sum;
}

// The weight's phase i^(turns + 2 parity(i & phase)) times s, as (re, im).
inline void wide_weight(const WidePass& w, std::uint64_t i, double s, double& re, double& im) {
  const std::uint32_t turns =
      (w.turns + 2u * static_cast<std::uint32_t>(parity_of(i & w.phase))) & 3u;
  re = turns == 0 ? s : (turns == 2 ? -s : 0.0);
  im = turns == 1 ? s : (turns == 3 ? -s : 0.0);
}

void rotate_wide(Complex* amps, const WidePass& w, std::uint64_t kb, std::uint64_t ke) {
  const std::uint64_t top = std::bit_floor(w.flip);
  for (std::uint64_t k = kb; k < ke; ++k) {
    const std::uint64_t i = expand(k, top);
    const std::uint64_t j = i ^ w.flip;
    double gr, gi;
    wide_weight(w, i, w.sin_scaled, gr, gi);
    const Complex a = amps[i], b = amps[j];
    amps[i] = rotate_one(a, b, w.cos_angle, gr, gi);
    amps[j] = rotate_one(b, a, w.cos_angle, gr, -gi);
  }
}

double wide_element(const Complex* bra, const Complex* ket, const WidePass& w, std::uint64_t kb,
                    std::uint64_t ke) {
  double sum = -0.0;
  const std::uint64_t top = std::bit_floor(w.flip);
  for (std::uint64_t k = kb; k < ke; ++k) {
    const std::uint64_t i = expand(k, top);
    const std::uint64_t j = i ^ w.flip;
    double wr, wi;
    wide_weight(w, i, w.sin_scaled, wr, wi);
    sum += im_element(bra[i], ket[j], wr, wi);
    sum += im_element(bra[j], ket[i], wr, -wi);
  }
  return sum;
}

inline std::uint32_t diagonal_index(const DiagonalPass& d, std::uint64_t i) {
  std::uint32_t index = 0;
  for (std::uint32_t s = 0; s < d.count; ++s) {
    index |= static_cast<std::uint32_t>(parity_of(i & d.phase_masks[s])) << s;
  }
  return index;
}

void rotate_diagonal(Complex* amps, const DiagonalPass& d, std::uint64_t b, std::uint64_t e) {
  for (std::uint64_t i = b; i < e; ++i) {
    const std::uint32_t index = diagonal_index(d, i);
    const double c = d.cos_table[index], s = d.sin_table[index];
    const Complex a = amps[i];
    amps[i] = Complex{c * a.re + s * a.im, c * a.im + s * -a.re};
  }
}

double diagonal_element(const Complex* bra, const Complex* ket, const DiagonalPass& d,
                        std::uint64_t b, std::uint64_t e) {
  double sum = -0.0;
  for (std::uint64_t i = b; i < e; ++i) {
    sum += im_element(bra[i], ket[i], d.value_table[diagonal_index(d, i)], 0.0);
  }
  return sum;
}

// Rows are computed kRowBlock at a time so that the compiler can carry the per-row sums on vector
// lanes; every row's arithmetic is the same as alone.
constexpr std::uint64_t kRowBlock = 8;

// With More, each row's sum goes on from the value in out (the groups before these, of another
// partner block), as if the groups had run in one pass.
template <bool More, class RowOf>
inline void rows_block(const RowTerms& h, const Complex* in, const RowOf& row_of, Complex* out,
                       std::uint64_t count) {
  double acc_re[kRowBlock], acc_im[kRowBlock];
  std::uint64_t rows[kRowBlock];
  for (std::uint64_t r = 0; r < count; ++r) {
    rows[r] = row_of(r);
    acc_re[r] = More ? out[r].re : 0.0;
    acc_im[r] = More ? out[r].im : 0.0;
  }
  for (std::uint32_t g = 0; g < h.groups; ++g) {
    double wr[kRowBlock], wi[kRowBlock];
    for (std::uint64_t r = 0; r < count; ++r) wr[r] = wi[r] = 0.0;
    const std::uint32_t real_end = h.imag_begin[g], imag_end = h.real_begin[g + 1];
    for (std::uint32_t t = h.real_begin[g]; t < real_end; ++t) {
      const std::uint64_t m = h.phase_masks[t];
      const double c = h.coefficients[t];
      for (std::uint64_t r = 0; r < count; ++r) wr[r] += parity_of(rows[r] & m) ? -c : c;
    }
    const std::uint64_t flip = h.flips[g];
    if (real_end == imag_end) {
      for (std::uint64_t r = 0; r < count; ++r) {
        const Complex p = in[rows[r] ^ flip];
        acc_re[r] += wr[r] * p.re;
        acc_im[r] += wr[r] * p.im;
      }
      continue;
    }
    for (std::uint32_t t = real_end; t < imag_end; ++t) {
      const std::uint64_t m = h.phase_masks[t];
      const double c = h.coefficients[t];
      for (std::uint64_t r = 0; r < count; ++r) wi[r] += parity_of(rows[r] & m) ? -c : c;
    }
    for (std::uint64_t r = 0; r < count; ++r) {
      const Complex p = in[rows[r] ^ flip];
      acc_re[r] += wr[r] * p.re + wi[r] * -p.im;
      acc_im[r] += wr[r] * p.im + wi[r] * p.re;
    }
  }
  for (std::uint64_t r = 0; r < count; ++r) out[r] = Complex{acc_re[r], acc_im[r]};
}

// The signs (-1)^parity(r & low) for the rows r of an aligned block of kSignRows and every mask
// `low` of the block's bits: row base + r of an aligned block has parity(base & m) xor
// parity(r & (m mod kSignRows)) against phase mask m, so a term's signs over a block are one
// parity and one row of this table.
constexpr std::uint64_t kSignRows = 32;

struct SignTable {
  double sign[kSignRows][kSignRows];
  constexpr SignTable() : sign() {
    for (std::uint64_t low = 0; low < kSignRows; ++low) {
      for (std::uint64_t r = 0; r < kSignRows; ++r) {
        sign[low][r] = (std::popcount(r & low) & 1) != 0 ? -1.0 : 1.0;
      }
    }
  }
};

inline constexpr SignTable kSigns{};

// Rows [base, base + kSignRows), base a multiple of kSignRows: the same sums as rows_block, each
// signed coefficient formed as c * (+-1.0), which is exactly +-c.
template <bool More>
inline void aligned_rows_block(const RowTerms& h, const Complex* in, std::uint64_t base,
                               Complex* out) {
  double acc_re[kSignRows], acc_im[kSignRows];
  for (std::uint64_t r = 0; r < kSignRows; ++r) {
    acc_re[r] = More ? out[r].re : 0.0;
    acc_im[r] = More ? out[r].im : 0.0;
  }
  for (std::uint32_t g = 0; g < h.groups; ++g) {
    double wr[kSignRows], wi[kSignRows];
    for (std::uint64_t r = 0; r < kSignRows; ++r) wr[r] = wi[r] = 0.0;
    const std::uint32_t real_end = h.imag_begin[g], imag_end = h.real_begin[g + 1];
    for (std::uint32_t t = h.real_begin[g]; t < real_end; ++t) {
      const std::uint64_t m = h.phase_masks[t];
      const double c = parity_of(base & m) ? -h.coefficients[t] : h.coefficients[t];
      const double* sign = kSigns.sign[m & (kSignRows - 1)];
      for (std::uint64_t r = 0; r < kSignRows; ++r) wr[r] += c * sign[r];
    }
    for (std::uint32_t t = real_end; t < imag_end; ++t) {
      const std::uint64_t m = h.phase_masks[t];
      const double c = parity_of(base & m) ? -h.coefficients[t] : h.coefficients[t];
      const double* sign = kSigns.sign[m & (kSignRows - 1)];
      for (std::uint64_t r = 0; r < kSignRows; ++r) wi[r] += c * sign[r];
    }
    const std::uint64_t flip = h.flips[g];
    const Complex* partners = in + ((base ^ flip) & ~(kSignRows - 1));
    const std::uint64_t low_flip = flip & (kSignRows - 1);
    if (real_end == imag_end) {
      for (std::uint64_t r = 0; r < kSignRows; ++r) {
        const Complex p = partners[r ^ low_flip];
        acc_re[r] += wr[r] * p.re;
        acc_im[r] += wr[r] * p.im;
      }
      continue;
    }
    for (std::uint64_t r = 0; r < kSignRows; ++r) {
      const Complex p = partners[r ^ low_flip];
      acc_re[r] += wr[r] * p.re + wi[r] * -p.im;
      acc_im[r] += wr[r] * p.im + wi[r] * p.re;
    }
  }
  for (std::uint64_t r = 0; r < kSignRows; ++r) out[r] = Complex{acc_re[r], acc_im[r]};
}

template <bool More>
void rows_of(const RowTerms& h, const Complex* in, Complex* out, std::uint64_t b, std::uint64_t e) {
  std::uint64_t base = b;
  if (b % kSignRows == 0) {
    for (; base + kSignRows <= e; base += kSignRows)
      aligned_rows_block<More>(h, in, base, out + base);
  }
  for (; base < e; base += kRowBlock) {
    const std::uint64_t count = e - base < kRowBlock ? e - base : kRowBlock;
    rows_block<More>(
        h, in, [base](std::uint64_t r) { return base + r; }, out + base, count);
  }
}

void apply_rows(const RowTerms& h, const Complex* in, Complex* out, std::uint64_t b,
                std::uint64_t e) {
  rows_of<false>(h, in, out, b, e);
}

void apply_rows_more(const RowTerms& h, const Complex* in, Complex* out, std::uint64_t b,
                     std::uint64_t e) {
  rows_of<true>(h, in, out, b, e);
}

// (H in)_i, the groups whose partner amplitude is exactly zero passed over: their products are
// zeros, which leave the row's sum as it is.
inline Complex row_at(const RowTerms& h, const Complex* in, std::uint64_t i, Complex start) {
  double acc_re = start.re, acc_im = start.im;
  for (std::uint32_t g = 0; g < h.groups; ++g) {
    const Complex p = in[i ^ h.flips[g]];
    if (p.re == 0.0 && p.im == 0.0) continue;
    const std::uint32_t real_end = h.imag_begin[g], imag_end = h.real_begin[g + 1];
    double wr = 0.0;
    for (std::uint32_t t = h.real_begin[g]; t < real_end; ++t) {
      const double c = h.coefficients[t];
      wr += parity_of(i & h.phase_masks[t]) ? -c : c;
    }
    if (real_end == imag_end) {
      acc_re += wr * p.re;
      acc_im += wr * p.im;
      continue;
    }
    double wi = 0.0;
    for (std::uint32_t t = real_end; t < imag_end; ++t) {
      const double c = h.coefficients[t];
      wi += parity_of(i & h.phase_masks[t]) ? -c : c;
    }
    acc_re += wr * p.re + wi * -p.im;
    acc_im += wr * p.im + wi * p.re;
  }
  return Complex{acc_re, acc_im};
}

void apply_listed_rows(const RowTerms& h, const Complex* in, const std::uint64_t* rows,
                       Complex* out, std::uint64_t b, std::uint64_t e) {
  for (std::uint64_t r = b; r < e; ++r) out[r] = row_at(h, in, rows[r], Complex{0.0, 0.0});
}

void apply_rows_at(const RowTerms& h, const Complex* in, const std::uint64_t* rows, Complex* out,
                   std::uint64_t b, std::uint64_t e) {
  for (std::uint64_t r = b; r < e; ++r) out[rows[r]] = row_at(h, in, rows[r], Complex{0.0, 0.0});
}

void apply_rows_at_more(const RowTerms& h, const Complex* in, const std::uint64_t* rows,
                        Complex* out, std::uint64_t b, std::uint64_t e) {
  for (std::uint64_t r = b; r < e; ++r) out[rows[r]] = row_at(h, in, rows[r], out[rows[r]]);
}

double real_inner(const Complex* a, const Complex* b, std::uint64_t begin, std::uint64_t end) {
  double sum = -0.0;
  for (std::uint64_t i = begin; i < end; ++i) sum += a[i].re * b[i].re + a[i].im * b[i].im;
  return sum;
}

double real_inner_at(const Complex* a, const Complex* b, const std::uint64_t* rows,
                     std::uint64_t begin, std::uint64_t end) {
  double sum = -0.0;
  for (std::uint64_t r = begin; r < end; ++r) {
    const std::uint64_t i = rows[r];
    sum += a[i].re * b[i].re + a[i].im * b[i].im;
  }
  return sum;
}

// One side of the pairs whose partners lie in another rank's block `theirs`: each of this block's
// rows gets the value its pair's rotation gives it (rotate_pair's products). The row side passes
// the family as it is; the partner side its partners' pattern and g_im negated, which is exactly
// the partner's rotation in rotate_pair.
inline void rotate_mine(Complex* mine, const Complex* theirs, const FamilyRotation& f,
                        std::uint64_t i) {
  const bool odd = parity_of(i & f.outside) != 0;
  mine[i] =
      rotate_one(mine[i], theirs[i ^ f.flip], f.c, odd ? -f.g_re : f.g_re, odd ? -f.g_im : f.g_im);
}

void rotate_side(Complex* mine, const Complex* theirs, const FamilyRotation& f, std::uint64_t kb,
                 std::uint64_t ke) {
  std::uint64_t base = expand(kb, f.flip);
  for (std::uint64_t k = kb; k < ke; ++k, base = next_clear(base, f.flip)) {
    rotate_mine(mine, theirs, f, base | f.pattern);
  }
}

void rotate_side_in(Complex* mine, const Complex* theirs, const FamilyRotation& f,
                    const SectorWalk& w, std::uint64_t kb, std::uint64_t ke) {
  std::uint64_t c = sector_unrank(w, kb);
  for (std::uint64_t k = kb; k < ke; ++k) {
    if (k != kb) c = sector_next(w, c);
    rotate_mine(mine, theirs, f, c | f.pattern);
  }
}

// pair_element with the partners' amplitudes read from another rank's blocks.
inline double split_element(const Complex* bra, const Complex* ket, const Complex* bra_theirs,
                            const Complex* ket_theirs, const FamilyWeight& f, std::uint64_t i,
                            double sum) {
  const std::uint64_t j = i ^ f.flip;
  const bool odd = parity_of(i & f.outside) != 0;
  const double wr = odd ? -f.w_re : f.w_re;
  const double wi = odd ? -f.w_im : f.w_im;
  sum += im_element(bra[i], ket_theirs[j], wr, wi);
  sum += im_element(bra_theirs[j], ket[i], wr, -wi);
  return sum;
}

double family_element_split(const Complex* bra, const Complex* ket, const Complex* bra_theirs,
                            const Complex* ket_theirs, const FamilyWeight& f, std::uint64_t kb,
                            std::uint64_t ke) {
  double sum = -0.0;
  std::uint64_t base = expand(kb, f.flip);
  for (std::uint64_t k = kb; k < ke; ++k, base = next_clear(base, f.flip)) {
    sum = split_element(bra, ket, bra_theirs, ket_theirs, f, base | f.pattern, sum);
  }
  return sum;
}

double family_element_split_in(const Complex* bra, const Complex* ket, const Complex* bra_theirs,
                               const Complex* ket_theirs, const FamilyWeight& f,
                               const SectorWalk& w, std::uint64_t kb, std::uint64_t ke) {
  double sum = -0.0;
  std::uint64_t c = sector_unrank(w, kb);
  for (std::uint64_t k = kb; k < ke; ++k) {
    if (k != kb) c = sector_next(w, c);
    sum = split_element(bra, ket, bra_theirs, ket_theirs, f, c | f.pattern, sum);
  }
  return sum;
}

inline std::uint64_t string_rank(const StringRanks& r, std::uint64_t x) {
  const std::uint64_t low = x & ((std::uint64_t{1} << r.low_bits) - 1);
  return std::uint64_t{r.low[low]} +
         r.high[(x >> r.low_bits) * r.stride + static_cast<std::uint64_t>(std::popcount(low))];
}

// visit(i, j, odd) for each pair of the family whose up string is at the indices [kb, ke) of its
// up walk: row i, partner j, and whether the row's parity against the outside bits is odd. Down
// strings of one up string in ascending order.
template <class Visit>
inline void packed_pairs(const PackedSpace& s, const PackedFamily& p, std::uint64_t kb,
                         std::uint64_t ke, const Visit& visit) {
  const std::uint64_t nd = s.num_down;
  std::uint64_t cu = sector_unrank(p.up, kb);
  for (std::uint64_t k = kb; k < ke; ++k) {
    if (k != kb) cu = sector_next(p.up, cu);
    const std::uint64_t u = cu | p.pattern_up;
    const std::uint64_t row = string_rank(s.up, u) * nd;
    const std::uint64_t partner = string_rank(s.up, u ^ p.flip_up) * nd;
    const bool odd_up = parity_of(u & p.outside_up) != 0;
    if (p.flip_down == 0) {
      // Every down string, each its own partner.
      for (std::uint64_t t = 0; t < nd; ++t) {
        visit(row + t, partner + t, odd_up != (parity_of(s.down_strings[t] & p.outside_down) != 0));
      }
      continue;
    }
    std::uint64_t cd = 0;
    for (std::uint64_t t = 0; t < p.down_count; ++t) {
      cd = t == 0 ? sector_unrank(p.down, 0) : sector_next(p.down, cd);
      const std::uint64_t d = cd | p.pattern_down;
      visit(row + string_rank(s.down, d), partner + string_rank(s.down, d ^ p.flip_down),
            odd_up != (parity_of(d & p.outside_down) != 0));
    }
  }
}

void rotate_family_packed(Complex* amps, const PackedSpace& s, const PackedFamily& p,
                          const FamilyRotation& f, std::uint64_t kb, std::uint64_t ke) {
  if (p.flip_down == 0 && p.outside_down == 0) {
    // Each up string's pairs are two runs of the down strings with one sign.
    std::uint64_t cu = sector_unrank(p.up, kb);
    for (std::uint64_t k = kb; k < ke; ++k) {
      if (k != kb) cu = sector_next(p.up, cu);
      const std::uint64_t u = cu | p.pattern_up;
      const bool odd = parity_of(u & p.outside_up) != 0;
      rotate_run(amps + string_rank(s.up, u) * s.num_down,
                 amps + string_rank(s.up, u ^ p.flip_up) * s.num_down, s.num_down, f.c,
                 odd ? -f.g_re : f.g_re, odd ? -f.g_im : f.g_im);
    }
    return;
  }
  packed_pairs(s, p, kb, ke, [&](std::uint64_t i, std::uint64_t j, bool odd) {
    const double gr = odd ? -f.g_re : f.g_re;
    const double gi = odd ? -f.g_im : f.g_im;
    const Complex a = amps[i], b = amps[j];
    amps[i] = rotate_one(a, b, f.c, gr, gi);
    amps[j] = rotate_one(b, a, f.c, gr, -gi);
  });
}

double family_element_packed(const Complex* bra, const Complex* ket, const PackedSpace& s,
                             const PackedFamily& p, const FamilyWeight& f, std::uint64_t kb,
                             std::uint64_t ke) {
  double sum = -0.0;
  packed_pairs(s, p, kb, ke, [&](std::uint64_t i, std::uint64_t j, bool odd) {
    const double wr = odd ? -f.w_re : f.w_re;
    const double wi = odd ? -f.w_im : f.w_im;
    sum += im_element(bra[i], ket[j], wr, wi);
    sum += im_element(bra[j], ket[i], wr, -wi);
  });
  return sum;
}

void rotate_diagonal_packed(Complex* amps, const PackedSpace& s, const DiagonalPass& d,
                            std::uint64_t b, std::uint64_t e) {
  for (std::uint64_t ru = b; ru < e; ++ru) {
    Complex* row = amps + ru * s.num_down;
    const std::uint64_t u = s.up_full[ru];
    for (std::uint64_t t = 0; t < s.num_down; ++t) {
      const std::uint32_t index = diagonal_index(d, u | s.down_full[t]);
      const double c = d.cos_table[index], sn = d.sin_table[index];
      const Complex a = row[t];
      row[t] = Complex{c * a.re + sn * a.im, c * a.im + sn * -a.re};
    }
  }
}

double diagonal_element_packed(const Complex* bra, const Complex* ket, const PackedSpace& s,
                               const DiagonalPass& d, std::uint64_t b, std::uint64_t e) {
  double sum = -0.0;
  for (std::uint64_t ru = b; ru < e; ++ru) {
    const std::uint64_t u = s.up_full[ru], at = ru * s.num_down;
    for (std::uint64_t t = 0; t < s.num_down; ++t) {
      sum += im_element(bra[at + t], ket[at + t],
                        d.value_table[diagonal_index(d, u | s.down_full[t])], 0.0);
    }
  }
  return sum;
}

// Rows of one up string whose sums a group's terms are carried on together.
constexpr std::uint64_t kPackedTile = 32;

// Terms of a group whose down strings' parities are read once per tile of rows.
constexpr std::uint32_t kMaxListedTerms = 512;

// The bits of x at the set bits of mask, packed from the lowest up.
inline std::uint64_t bits_within(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t out = 0;
  for (std::uint64_t bit = 1; mask != 0; bit <<= 1, mask &= mask - 1) {
    if (x & mask & (~mask + 1)) out |= bit;
  }
  return out;
}

// Down strings per tile of H's packed product: each group's rows of a tile are listed once for
// every up string of the piece.
constexpr std::uint64_t kDownTile = 256;

// The signs +-1.0 of the four rows of a nibble of parity bits (bit l set: row l negative).
struct NibbleSigns {
  double sign[16][4];
  constexpr NibbleSigns() : sign() {
    for (std::uint64_t v = 0; v < 16; ++v) {
      for (std::uint64_t l = 0; l < 4; ++l) sign[v][l] = ((v >> l) & 1) != 0 ? -1.0 : 1.0;
    }
  }
};

inline constexpr NibbleSigns kNibbleSigns{};

// w[r] += (bit r of odd set ? -c : c) on every row of a tile: c * +-1.0 is exactly +-c, and the
// products run on vector lanes.
inline void add_signed(double* w, std::uint32_t odd, double c) {
  for (std::uint64_t q = 0; q < kPackedTile / 4; ++q) {
    const double* sign = kNibbleSigns.sign[(odd >> (4 * q)) & 15u];
    for (std::uint64_t l = 0; l < 4; ++l) w[4 * q + l] += c * sign[l];
  }
}

// A row of a tile with its partner among the down strings and its weight: `key` is twice the
// index of its down bits within the group's down flip, plus the parity of its down qubits against
// the group's outside qubits.
struct DownLink {
  std::uint32_t t;    // the row's down string, within the tile
  std::uint32_t key;  // 2 * down index + down parity
  std::uint64_t j;    // the partner's down rank
};

// Weight table entries of the down bits of a group's flip at most (kMaxTableFlips in
// hamiltonian.cpp).
constexpr std::uint64_t kMaxDownEntries = 256;

// Up strings of a piece whose partners are found together.
constexpr std::uint64_t kUpChunk = 64;

// Group g's terms on the rows of up strings [b, e) and down strings [tb, tb + count), added to
// their sums in out (rows whose partner leaves the sector read zero). A group with a weight table
// weighs a row by one entry and one parity, the others sum their terms on the row, terms outer.
inline void packed_group(const RowTerms& h, const PackedRowTables& tables, const PackedSpace& s,
                         std::uint32_t g, const Complex* in, Complex* out, std::uint64_t b,
                         std::uint64_t e, std::uint64_t tb, std::uint64_t count) {
  const std::uint64_t nd = s.num_down;
  const std::uint64_t flip_up = tables.flip_up[g], flip_down = tables.flip_down[g];
  if ((std::popcount(flip_up) & 1) != 0 || (std::popcount(flip_down) & 1) != 0) return;
  const int half_up = std::popcount(flip_up) / 2, half_down = std::popcount(flip_down) / 2;
  const std::uint32_t real_end = h.imag_begin[g], imag_end = h.real_begin[g + 1];
  const bool imaginary = real_end != imag_end;
  const std::uint32_t table = tables.table_begin[g];
  if (table < tables.table_begin[g + 1]) {
    const std::uint64_t outside = tables.outside[g];
    const auto up_bits = static_cast<std::uint64_t>(std::popcount(flip_up));
    DownLink links[kDownTile];
    std::uint64_t listed = 0;
    for (std::uint64_t r = 0; r < count; ++r) {
      const std::uint64_t d = s.down_strings[tb + r];
      const std::uint64_t down_pattern = d & flip_down;
      if (std::popcount(down_pattern) != half_down) continue;
      links[listed++] =
          DownLink{static_cast<std::uint32_t>(r),
                   static_cast<std::uint32_t>((bits_within(down_pattern, flip_down) << 1) |
                                              parity_of(s.down_full[tb + r] & outside)),
                   flip_down == 0 ? tb + r : string_rank(s.down, d ^ flip_down)};
    }
    if (listed == 0) return;
    if (flip_down == 0) {
      // Every down string its own partner, and one weight for the up string: each row's weight is
      // that weight times the sign of its down qubits' parity, exactly +-the table's entry, over
      // contiguous runs.
      double down_sign[kDownTile];
      for (std::uint64_t l = 0; l < listed; ++l) {
        down_sign[l] = (links[l].key & 1u) != 0 ? -1.0 : 1.0;
      }
      for (std::uint64_t ru = b; ru < e; ++ru) {
        const std::uint64_t u = s.up_strings[ru];
        const std::uint64_t up_pattern = u & flip_up;
        if (std::popcount(up_pattern) != half_up) continue;
        const Complex* p = in + string_rank(s.up, u ^ flip_up) * nd + tb;
        const bool up_odd = parity_of(s.up_full[ru] & outside) != 0;
        const double w_re = tables.table_re[table + bits_within(up_pattern, flip_up)];
        const double w_im = tables.table_im[table + bits_within(up_pattern, flip_up)];
        const double up_re = up_odd ? -w_re : w_re, up_im = up_odd ? -w_im : w_im;
        Complex* to = out + ru * nd + tb;
        if (!imaginary) {
          for (std::uint64_t r = 0; r < count; ++r) {
            const double wr = up_re * down_sign[r];
            to[r].re += wr * p[r].re;
            to[r].im += wr * p[r].im;
          }
          continue;
        }
        for (std::uint64_t r = 0; r < count; ++r) {
          const double wr = up_re * down_sign[r], wi = up_im * down_sign[r];
          to[r].re += wr * p[r].re + wi * -p[r].im;
          to[r].im += wr * p[r].im + wi * p[r].re;
        }
      }
      return;
    }
    // Per up string, the signed weights of every key: the entry of the row's up and down bits,
    // negated when the up and down parities differ, as the row passes sign it.
    const std::uint64_t entries = std::uint64_t{1} << std::popcount(flip_down);
    const auto sign_entries = [&](std::uint64_t ru, const double* table_of, double* to) {
      const std::uint64_t up_pattern = s.up_strings[ru] & flip_up;
      const bool up_odd = parity_of(s.up_full[ru] & outside) != 0;
      const double* w = table_of + table + bits_within(up_pattern, flip_up);
      for (std::uint64_t x = 0; x < entries; ++x) {
        const double v = w[x << up_bits];
        to[2 * x] = up_odd ? -v : v;
        to[2 * x + 1] = up_odd ? v : -v;
      }
    };
    // The up strings with a partner in the sector, kUpChunk of the piece's at a time, two weighed
    // together (one pass over the links, each row's sum its own), while the partners' amplitudes
    // of the next two are fetched.
    std::uint64_t ups[kUpChunk];
    const Complex* partner_rows[kUpChunk];
    double signed_re[2][2 * kMaxDownEntries], signed_im[2][2 * kMaxDownEntries];
    for (std::uint64_t cb = b; cb < e; cb += kUpChunk) {
      const std::uint64_t ce = std::min(e, cb + kUpChunk);
      std::uint64_t n = 0;
      for (std::uint64_t ru = cb; ru < ce; ++ru) {
        const std::uint64_t u = s.up_strings[ru];
        if (std::popcount(u & flip_up) != half_up) continue;
        ups[n] = ru;
        partner_rows[n++] = in + string_rank(s.up, u ^ flip_up) * nd;
      }
      for (std::uint64_t i = 0; i < n; i += 2) {
        const bool pair = i + 1 < n;
        const Complex* ahead = i + 2 < n ? partner_rows[i + 2] : partner_rows[i];
        const Complex* ahead_next = i + 3 < n ? partner_rows[i + 3] : ahead;
        const Complex* partners = partner_rows[i];
        Complex* to = out + ups[i] * nd + tb;
        sign_entries(ups[i], tables.table_re, signed_re[0]);
        if (imaginary) sign_entries(ups[i], tables.table_im, signed_im[0]);
        if (pair && !imaginary) {
          const Complex* partners_next = partner_rows[i + 1];
          Complex* to_next = out + ups[i + 1] * nd + tb;
          sign_entries(ups[i + 1], tables.table_re, signed_re[1]);
          for (std::uint64_t l = 0; l < listed; ++l) {
            const DownLink& link = links[l];
            const double wr = signed_re[0][link.key], wr_next = signed_re[1][link.key];
            const Complex p = partners[link.j], q = partners_next[link.j];
            __builtin_prefetch(ahead + link.j);
            __builtin_prefetch(ahead_next + link.j);
            Complex& row = to[link.t];
            Complex& row_next = to_next[link.t];
            row.re += wr * p.re;
            row.im += wr * p.im;
            row_next.re += wr_next * q.re;
            row_next.im += wr_next * q.im;
          }
          continue;
        }
        // One up string at a time: the last of an odd count, and every one of a complex group.
        for (std::uint64_t one = 0; one < (pair ? 2u : 1u); ++one) {
          const Complex* from = partner_rows[i + one];
          Complex* into = out + ups[i + one] * nd + tb;
          if (one == 1) {
            sign_entries(ups[i + 1], tables.table_re, signed_re[0]);
            sign_entries(ups[i + 1], tables.table_im, signed_im[0]);
          }
          for (std::uint64_t l = 0; l < listed; ++l) {
            const DownLink& link = links[l];
            const double wr = signed_re[0][link.key];
            const Complex p = from[link.j];
            __builtin_prefetch(ahead + link.j);
            Complex& row = into[link.t];
            if (!imaginary) {
              row.re += wr * p.re;
              row.im += wr * p.im;
              continue;
            }
            const double wi = signed_im[0][link.key];
            row.re += wr * p.re + wi * -p.im;
            row.im += wr * p.im + wi * p.re;
          }
        }
      }
    }
    return;
  }
  // The terms summed on the rows, terms outer so that the rows' sums run on vector lanes; each
  // row's sum takes the terms in order. The rows of the down strings whose partner is in the sector
  // are listed first and taken 32 at a time. A row's parity against a term's phase qubits is its
  // up string's parity times its down string's: the down strings' are read once per tile of rows
  // (as one bit a row) for groups of up to kMaxListedTerms terms.
  const std::uint32_t first = h.real_begin[g];
  const bool listed = imag_end - first <= kMaxListedTerms;
  std::uint32_t present[kDownTile];
  std::uint64_t partner_down[kDownTile];
  std::uint64_t kept = 0;
  for (std::uint64_t r = 0; r < count; ++r) {
    const std::uint64_t d = s.down_strings[tb + r];
    if (flip_down != 0 && std::popcount(d & flip_down) != half_down) continue;
    present[kept] = static_cast<std::uint32_t>(r);
    partner_down[kept++] = flip_down == 0 ? tb + r : string_rank(s.down, d ^ flip_down);
  }
  for (std::uint64_t rb = 0; rb < kept; rb += kPackedTile) {
    const std::uint64_t tile = std::min(kPackedTile, kept - rb);
    const std::uint32_t* at = present + rb;
    const std::uint64_t* partner_at = partner_down + rb;
    std::uint32_t down_odd[kMaxListedTerms];
    if (listed) {
      for (std::uint32_t k = first; k < imag_end; ++k) {
        std::uint32_t bits = 0;
        for (std::uint64_t r = 0; r < tile; ++r) {
          bits |= static_cast<std::uint32_t>(parity_of(s.down_full[tb + at[r]] & h.phase_masks[k]))
                  << r;
        }
        down_odd[k - first] = bits;
      }
    }
    for (std::uint64_t ru = b; ru < e; ++ru) {
      const std::uint64_t u = s.up_strings[ru], u_full = s.up_full[ru];
      if (std::popcount(u & flip_up) != half_up) continue;
      const Complex* partners = in + string_rank(s.up, u ^ flip_up) * nd;
      // Every lane of the tile, those past its rows unused.
      double wr[kPackedTile], wi[kPackedTile];
      for (std::uint64_t r = 0; r < kPackedTile; ++r) wr[r] = wi[r] = 0.0;
      if (listed) {
        for (std::uint32_t k = first; k < real_end; ++k) {
          add_signed(wr,
                     down_odd[k - first] ^ (parity_of(u_full & h.phase_masks[k]) != 0 ? ~0u : 0u),
                     h.coefficients[k]);
        }
        for (std::uint32_t k = real_end; k < imag_end; ++k) {
          add_signed(wi,
                     down_odd[k - first] ^ (parity_of(u_full & h.phase_masks[k]) != 0 ? ~0u : 0u),
                     h.coefficients[k]);
        }
      } else {
        std::uint64_t rows[kPackedTile];
        for (std::uint64_t r = 0; r < tile; ++r) rows[r] = u_full | s.down_full[tb + at[r]];
        for (std::uint32_t k = first; k < real_end; ++k) {
          const std::uint64_t m = h.phase_masks[k];
          const double c = h.coefficients[k];
          for (std::uint64_t r = 0; r < tile; ++r) wr[r] += parity_of(rows[r] & m) ? -c : c;
        }
        for (std::uint32_t k = real_end; k < imag_end; ++k) {
          const std::uint64_t m = h.phase_masks[k];
          const double c = h.coefficients[k];
          for (std::uint64_t r = 0; r < tile; ++r) wi[r] += parity_of(rows[r] & m) ? -c : c;
        }
      }
      Complex* to = out + ru * nd + tb;
      for (std::uint64_t r = 0; r < tile; ++r) {
        const Complex p = partners[partner_at[r]];
        Complex& row = to[at[r]];
        if (!imaginary) {
          row.re += wr[r] * p.re;
          row.im += wr[r] * p.im;
          continue;
        }
        row.re += wr[r] * p.re + wi[r] * -p.im;
        row.im += wr[r] * p.im + wi[r] * p.re;
      }
    }
  }
}

// H's packed product on the up strings [b, e): tile by tile of down strings, every group in order
// adds its terms to the rows' sums, so every row's sum runs over the groups in order as in
// row_at.
void apply_rows_packed(const RowTerms& h, const PackedRowTables& tables, const PackedSpace& s,
                       const double* diagonal, const Complex* in, Complex* out, std::uint64_t b,
                       std::uint64_t e) {
  const std::uint64_t nd = s.num_down;
  for (std::uint64_t tb = 0; tb < nd; tb += kDownTile) {
    const std::uint64_t count = std::min(kDownTile, nd - tb);
    for (std::uint64_t ru = b; ru < e; ++ru) {
      Complex* to = out + ru * nd + tb;
      if (diagonal == nullptr) {
        for (std::uint64_t r = 0; r < count; ++r) to[r] = Complex{0.0, 0.0};
        continue;
      }
      const double* w = diagonal + ru * nd + tb;
      const Complex* p = in + ru * nd + tb;
      for (std::uint64_t r = 0; r < count; ++r) to[r] = Complex{w[r] * p[r].re, w[r] * p[r].im};
    }
    for (std::uint32_t g = 0; g < h.groups; ++g)
      packed_group(h, tables, s, g, in, out, b, e, tb, count);
  }
}

}  // namespace

// The table is filled by name, so that a kernel added to PassKernels cannot land in another's slot.
const PassKernels kPassKernels{
    .isa = ZELT_PASS_ISA,
    .rotate_family = &rotate_family,
    .rotate_wide = &rotate_wide,
    .rotate_diagonal = &rotate_diagonal,
    .family_element = &family_element,
    .wide_element = &wide_element,
    .diagonal_element = &diagonal_element,
    .apply_rows = &apply_rows,
    .real_inner = &real_inner,
    .apply_rows_at = &apply_rows_at,
    .apply_listed_rows = &apply_listed_rows,
    .rotate_family_in = &rotate_family_in,
    .family_element_in = &family_element_in,
    .real_inner_at = &real_inner_at,
    .apply_rows_more = &apply_rows_more,
    .apply_rows_at_more = &apply_rows_at_more,
    .rotate_side = &rotate_side,
    .rotate_side_in = &rotate_side_in,
    .family_element_split = &family_element_split,
    .family_element_split_in = &family_element_split_in,
    .rotate_family_packed = &rotate_family_packed,
    .family_element_packed = &family_element_packed,
    .rotate_diagonal_packed = &rotate_diagonal_packed,
    .diagonal_element_packed = &diagonal_element_packed,
    .apply_rows_packed = &apply_rows_packed,
};

}  // namespace zelt::variational::ZELT_PASS_VARIANT

#undef ZELT_PASS_VARIANT
#undef ZELT_PASS_ISA
