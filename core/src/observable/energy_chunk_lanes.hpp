#pragma once

// The energy's vector chunk kernel, written once over a lane type V and included by each
// instruction-set variant's translation unit (energy_chunk_avx2.cpp, energy_chunk_avx512.cpp),
// which defines V and includes <immintrin.h> first. Everything here has internal linkage, so each
// variant keeps its own copy, compiled with its own flags; nothing of it may be shared with another
// translation unit.
//
// One lane per term. Per row the partner amplitudes of a vector's terms are loaded (one broadcast
// when they share a flip mask, otherwise each lane's (re, im) pair loaded on its own and the pairs
// split into a real and an imaginary vector), the values are formed by the scalar formulas
// lane by lane (separate multiply and add), and each lane picks its phase by the parity of
// i & phase mask and adds into its own running sum, so every term's additions stay in row order.
//
// V provides: kLanes; D, I and RealMask; set1(double), set1_bits(uint64), load_bits(const
// uint64*); add, sub, mul (D); bit_and, bit_xor (I); xor3(D, I, I) (bits of the D with two I
// XORed in); parity_sign(I) (bit 63 = parity of each lane); pick_minus(I minus, D plus, D minus)
// (the second where bit 63 of `minus` is set); pick_real(RealMask, D imaginary, D real);
// real_mask(const bool*); load_partners(const double* amps, const uint64* rows, D& re, D& im) (the
// amplitude of row rows[k] in lane k);
// store(double* out, size_t n, D).
#include <cstddef>
#include <cstdint>

#include "zelt/core/observable/energy_chunk.hpp"

namespace zelt {
namespace {

constexpr std::uint64_t kUnroll = 4;  // rows per step whose phase signs come from one parity

// What a vector's lanes need per row: 0 no vector, 1 one flip mask and phases +-1 only, 2 one flip
// mask and any phases, 3 several flip masks and phases +-1, 4 several flip masks and any phases.
enum Kind : int { kNone = 0, kSingleReal, kSingle, kGatherReal, kGather, kKinds };

template <class V>
struct Group {
  typename V::I phase;              // phase masks
  typename V::I minus;              // bit 63 set where the base quarter turns are 2 or 3
  typename V::I minus_at[kUnroll];  // minus ^ (parity(r & phase) << 63), r = the row's low bits
  typename V::RealMask real;        // lanes whose phases are 1 and -1 (even base)
  std::uint64_t flip;               // lane 0's flip mask, the only one of a single-flip vector
  std::uint64_t flips[V::kLanes];   // every lane's flip mask
  int kind;
  typename V::D acc;
};

// Terms [first, first + n) of the chunk, n <= kLanes; lanes past n get lane 0's flip mask and no
// phase, and are never stored.
template <class V>
Group<V> group_of(const EnergyChunk& c, std::size_t first, std::size_t n) {
  constexpr std::size_t kLanes = V::kLanes;
  alignas(64) std::uint64_t phase[kLanes];
  alignas(64) std::uint64_t minus[kLanes];
  bool real[kLanes];
  Group<V> g;
  g.flip = c.flips[c.slot[first]];
  bool single = true;
  bool all_real = true;
  for (std::size_t k = 0; k < kLanes; ++k) {
    const bool used = k < n;
    const std::uint64_t flip = used ? c.flips[c.slot[first + k]] : g.flip;
    const std::uint32_t base = used ? c.base_turns[first + k] : 0;
    g.flips[k] = flip;
    phase[k] = used ? c.phase_masks[first + k] : 0;
    minus[k] = static_cast<std::uint64_t>((base >> 1) & 1u) << 63;
    real[k] = (base & 1u) == 0;
    single = single && flip == g.flip;
    all_real = all_real && real[k];
  }
  g.kind = single ? (all_real ? kSingleReal : kSingle) : (all_real ? kGatherReal : kGather);
  g.phase = V::load_bits(phase);
  g.minus = V::load_bits(minus);
  g.real = V::real_mask(real);
  for (std::uint64_t r = 0; r < kUnroll; ++r) {
    g.minus_at[r] = V::bit_xor(V::parity_sign(V::bit_and(V::set1_bits(r), g.phase)), g.minus);
  }
  g.acc = V::set1(-0.0);
  return g;
}

// Bit 63 of parity(i & phase), per lane.
template <class V>
inline typename V::I parity_sign(const Group<V>& g, std::uint64_t i) {
  return V::parity_sign(V::bit_and(V::set1_bits(i), g.phase));
}

// Adds row i's values to the lanes' sums; sign ^ offset has bit 63 set where the phase is -1
// (real lanes) or -i (imaginary lanes).
template <class V, int K>
inline void add_row(const double* partners, Group<V>& g, std::uint64_t i, typename V::D ai_re,
                    typename V::D ai_im, typename V::I sign, typename V::I offset) {
  if constexpr (K != kNone) {
    typename V::D aj_re;
    typename V::D aj_im;
    if constexpr (K == kSingleReal || K == kSingle) {
      const std::uint64_t j = i ^ g.flip;
      aj_re = V::set1(partners[2 * j]);
      aj_im = V::set1(partners[2 * j + 1]);
    } else {
      // A load per lane and a few shuffles instead of two gathers: the same amplitudes, and on
      // the benchmark's machine (AMD Zen 5) a row costs 1.9 ns instead of 5 on eight lanes, 1.1
      // instead of 3.7 on four.
      std::uint64_t rows[V::kLanes];
      for (std::size_t k = 0; k < V::kLanes; ++k) rows[k] = i ^ g.flips[k];
      V::load_partners(partners, rows, aj_re, aj_im);
    }
    const typename V::D p = V::add(V::mul(ai_re, aj_re), V::mul(ai_im, aj_im));
    // -p is p with its sign bit flipped, as the scalar negation.
    typename V::D v = V::xor3(p, sign, offset);
    if constexpr (K == kSingle || K == kGather) {
      const typename V::D qi = V::sub(V::mul(ai_im, aj_re), V::mul(ai_re, aj_im));
      const typename V::D qmi = V::sub(V::mul(ai_re, aj_im), V::mul(ai_im, aj_re));
      v = V::pick_real(g.real, V::pick_minus(V::bit_xor(sign, offset), qi, qmi), v);
    }
    g.acc = V::add(g.acc, v);
  }
}

// Rows [b, e) for two vectors at once (K1 == kNone: one), so that their additions overlap. Rows in
// aligned steps of kUnroll take their signs from one parity: the step's low bits are r.
template <class V, int K0, int K1>
void walk(const double* amps, const double* partners, Group<V>& group0, Group<V>& group1,
          std::uint64_t b, std::uint64_t e) {
  // Local copies, so that the running sums stay in registers: a store through a reference could
  // alias the amplitudes as far as the compiler knows.
  Group<V> g0 = group0;
  Group<V> g1 = group1;
  const auto one_row = [&](std::uint64_t i) {
    const typename V::D ai_re = V::set1(amps[2 * i]);
    const typename V::D ai_im = V::set1(amps[2 * i + 1]);
    add_row<V, K0>(partners, g0, i, ai_re, ai_im, parity_sign(g0, i), g0.minus);
    if constexpr (K1 != kNone) {
      add_row<V, K1>(partners, g1, i, ai_re, ai_im, parity_sign(g1, i), g1.minus);
    }
  };
  std::uint64_t i = b;
  for (; i < e && i % kUnroll != 0; ++i) one_row(i);
  for (; i + kUnroll <= e; i += kUnroll) {
    const typename V::I sign0 = parity_sign(g0, i);
    const typename V::I sign1 = K1 != kNone ? parity_sign(g1, i) : sign0;
#pragma GCC unroll 4
    for (std::uint64_t r = 0; r < kUnroll; ++r) {
      const typename V::D ai_re = V::set1(amps[2 * (i + r)]);
      const typename V::D ai_im = V::set1(amps[2 * (i + r) + 1]);
      add_row<V, K0>(partners, g0, i + r, ai_re, ai_im, sign0, g0.minus_at[r]);
      add_row<V, K1>(partners, g1, i + r, ai_re, ai_im, sign1, g1.minus_at[r]);
    }
  }
  for (; i < e; ++i) one_row(i);
  group0.acc = g0.acc;
  if constexpr (K1 != kNone) group1.acc = g1.acc;  // a lone vector's group1 is group0 itself
}

template <class V>
using Walk = void (*)(const double*, const double*, Group<V>&, Group<V>&, std::uint64_t,
                      std::uint64_t);

template <class V, int K0, int K1 = kNone>
Walk<V> walk_for(int k1) {
  if constexpr (K1 == kKinds) {
    return nullptr;
  } else {
    return k1 == K1 ? &walk<V, K0, K1> : walk_for<V, K0, K1 + 1>(k1);
  }
}

template <class V, int K0 = kSingleReal>
Walk<V> walk_for(int k0, int k1) {
  if constexpr (K0 == kKinds) {
    return nullptr;
  } else {
    return k0 == K0 ? walk_for<V, K0>(k1) : walk_for<V, K0 + 1>(k0, k1);
  }
}

// Whether terms [first, first + n) share one flip mask and whether all their phases are +-1.
inline int kind_of(const EnergyChunk& c, std::size_t first, std::size_t n) {
  bool single = true;
  bool all_real = true;
  for (std::size_t k = first; k < first + n; ++k) {
    single = single && c.slot[k] == c.slot[first];
    all_real = all_real && (c.base_turns[k] & 1u) == 0;
  }
  return single ? (all_real ? kSingleReal : kSingle) : (all_real ? kGatherReal : kGather);
}

template <class V>
void energy_chunk_with(const EnergyChunk& c, std::uint64_t b, std::uint64_t e, double* out) {
  constexpr std::size_t kLanes = V::kLanes;
  // Two ways to lay terms into vectors: kLanes consecutive terms each, or one flip mask's terms
  // each (terms are sorted by flip mask, so those are consecutive too). The second takes more
  // vectors but no per-lane loads; take the one with fewer vector passes, such a pass counted
  // as two.
  // Vectors are described by their first term and size, and built two at a time as they are
  // walked, so that the stack holds two of them (a search may run on a small thread stack).
  std::uint8_t first[EnergyChunk::kMaxChunkTerms];
  std::uint8_t size[EnergyChunk::kMaxChunkTerms];
  std::size_t by_flip = 0;
  for (std::size_t t = 0; t < c.count;) {
    std::size_t end = t + 1;
    while (end < c.count && end - t < kLanes && c.slot[end] == c.slot[t]) ++end;
    first[by_flip] = static_cast<std::uint8_t>(t);
    size[by_flip] = static_cast<std::uint8_t>(end - t);
    ++by_flip;
    t = end;
  }
  std::size_t dense_cost = 0;
  for (std::size_t t = 0; t < c.count; t += kLanes) {
    const int kind = kind_of(c, t, c.count - t < kLanes ? c.count - t : kLanes);
    dense_cost += kind == kGatherReal || kind == kGather ? 2 : 1;
  }
  std::size_t count = by_flip;
  if (by_flip >= dense_cost) {
    count = 0;
    for (std::size_t t = 0; t < c.count; t += kLanes) {
      first[count] = static_cast<std::uint8_t>(t);
      size[count] = static_cast<std::uint8_t>(c.count - t < kLanes ? c.count - t : kLanes);
      ++count;
    }
  }
  for (std::size_t v = 0; v < count; v += 2) {
    const bool pair = v + 1 < count;
    Group<V> g0 = group_of<V>(c, first[v], size[v]);
    Group<V> g1 = pair ? group_of<V>(c, first[v + 1], size[v + 1]) : g0;
    walk_for<V>(g0.kind, pair ? g1.kind : kNone)(c.amps, c.partners, g0, g1, b, e);
    V::store(out + first[v], size[v], g0.acc);
    if (pair) V::store(out + first[v + 1], size[v + 1], g1.acc);
  }
}

}  // namespace
}  // namespace zelt
