// The energy's chunk kernel on AVX-512 (F/BW/DQ/VL, VPOPCNTDQ): up to eight terms per vector, one
// lane each. Per row the partner amplitudes of a vector's terms are loaded (one broadcast when
// they share a flip mask, a gather otherwise), the values are formed by the scalar formulas lane
// by lane (separate multiply and add), and each lane picks its phase by the parity of
// i & phase mask and adds into its own running sum, so every term's additions stay in row order.
#include <immintrin.h>

#include "zelt/core/observable/energy_chunk.hpp"

namespace zelt {
namespace {

constexpr std::size_t kLanes = 8;
constexpr std::uint64_t kUnroll = 4;  // rows per step whose phase signs come from one popcount

// What a vector's lanes need per row: 0 no vector, 1 one flip mask and phases +-1 only, 2 one flip
// mask and any phases, 3 several flip masks and phases +-1, 4 several flip masks and any phases.
enum Kind : int { kNone = 0, kSingleReal, kSingle, kGatherReal, kGather, kKinds };

struct Group {
  __m512i flip2;       // 2 * flip mask: the partner's offset in doubles
  __m512i phase;       // phase masks
  __m512i minus;       // bit 63 set where the base quarter turns are 2 or 3
  __m512i minus_at[kUnroll];  // minus ^ (parity(r & phase) << 63): row i + r of an aligned step
  __mmask8 real;       // lanes whose phases are 1 and -1 (even base)
  std::uint64_t flip;  // lane 0's flip mask, the only one of a single-flip vector
  int kind;
  __m512d acc;
};

// Terms [first, first + n) of the chunk, n <= kLanes; lanes past n get lane 0's flip mask and no
// phase, and are never stored.
Group group_of(const EnergyChunk& c, std::size_t first, std::size_t n) {
  alignas(64) std::uint64_t flip2[kLanes];
  alignas(64) std::uint64_t phase[kLanes];
  alignas(64) std::uint64_t minus[kLanes];
  Group g;
  g.flip = c.flips[c.slot[first]];
  bool single = true;
  bool all_real = true;
  g.real = 0;
  for (std::size_t k = 0; k < kLanes; ++k) {
    const bool used = k < n;
    const std::uint64_t flip = used ? c.flips[c.slot[first + k]] : g.flip;
    const std::uint32_t base = used ? c.base_turns[first + k] : 0;
    flip2[k] = 2 * flip;
    phase[k] = used ? c.phase_masks[first + k] : 0;
    minus[k] = static_cast<std::uint64_t>((base >> 1) & 1u) << 63;
    single = single && flip == g.flip;
    if ((base & 1u) == 0) {
      g.real = static_cast<__mmask8>(g.real | (1u << k));
    } else {
      all_real = false;
    }
  }
  g.kind = single ? (all_real ? kSingleReal : kSingle) : (all_real ? kGatherReal : kGather);
  g.flip2 = _mm512_load_si512(flip2);
  g.phase = _mm512_load_si512(phase);
  g.minus = _mm512_load_si512(minus);
  for (std::uint64_t r = 0; r < kUnroll; ++r) {
    const __m512i parity =
        _mm512_popcnt_epi64(_mm512_and_si512(_mm512_set1_epi64(static_cast<long long>(r)), g.phase));
    g.minus_at[r] = _mm512_xor_si512(_mm512_maskz_slli_epi64(0xff, parity, 63), g.minus);
  }
  g.acc = _mm512_set1_pd(-0.0);
  return g;
}

// Bit 63 of parity(i & phase), per lane.
inline __m512i parity_sign(const Group& g, std::uint64_t i) {
  const __m512i parity = _mm512_popcnt_epi64(
      _mm512_and_si512(_mm512_set1_epi64(static_cast<long long>(i)), g.phase));
  return _mm512_maskz_slli_epi64(0xff, parity, 63);
}

// Adds row i's values to the lanes' sums; sign ^ offset has bit 63 set where the phase is -1
// (real lanes) or -i (imaginary lanes).
template <int K>
inline void add_row(const double* amps, Group& g, std::uint64_t i, __m512d ai_re, __m512d ai_im,
                    __m512i sign, __m512i offset) {
  if constexpr (K == kNone) {
    return;
  } else {
    __m512d aj_re;
    __m512d aj_im;
    if constexpr (K == kSingleReal || K == kSingle) {
      const std::uint64_t j = i ^ g.flip;
      aj_re = _mm512_set1_pd(amps[2 * j]);
      aj_im = _mm512_set1_pd(amps[2 * j + 1]);
    } else {
      const __m512i j2 =
          _mm512_xor_si512(_mm512_set1_epi64(static_cast<long long>(2 * i)), g.flip2);
      // The masked forms with a zero source: GCC 12 warns on the unmasked ones' undefined source.
      aj_re = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, j2, amps, 8);
      aj_im = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, j2, amps + 1, 8);
    }
    const __m512d p = _mm512_add_pd(_mm512_mul_pd(ai_re, aj_re), _mm512_mul_pd(ai_im, aj_im));
    // -p is p with its sign bit flipped, as the scalar negation; 0x96 is the three-way XOR.
    __m512d v = _mm512_castsi512_pd(
        _mm512_ternarylogic_epi64(_mm512_castpd_si512(p), sign, offset, 0x96));
    if constexpr (K == kSingle || K == kGather) {
      const __m512i minus = _mm512_xor_si512(sign, offset);
      const __m512d qi =
          _mm512_sub_pd(_mm512_mul_pd(ai_im, aj_re), _mm512_mul_pd(ai_re, aj_im));
      const __m512d qmi =
          _mm512_sub_pd(_mm512_mul_pd(ai_re, aj_im), _mm512_mul_pd(ai_im, aj_re));
      const __m512d imaginary =
          _mm512_mask_blend_pd(_mm512_test_epi64_mask(minus, minus), qi, qmi);
      v = _mm512_mask_blend_pd(g.real, imaginary, v);
    }
    g.acc = _mm512_add_pd(g.acc, v);
  }
}

// Rows [b, e) for two vectors at once (K1 == kNone: one), so that their additions overlap. Rows in
// aligned steps of kUnroll take their signs from one popcount: the step's low bits are r.
template <int K0, int K1>
void walk(const double* amps, Group& group0, Group& group1, std::uint64_t b, std::uint64_t e) {
  // Local copies, so that the running sums stay in registers: a store through a reference could
  // alias the amplitudes as far as the compiler knows.
  Group g0 = group0;
  Group g1 = group1;
  const auto one_row = [&](std::uint64_t i) {
    const __m512d ai_re = _mm512_set1_pd(amps[2 * i]);
    const __m512d ai_im = _mm512_set1_pd(amps[2 * i + 1]);
    add_row<K0>(amps, g0, i, ai_re, ai_im, parity_sign(g0, i), g0.minus);
    if constexpr (K1 != kNone) add_row<K1>(amps, g1, i, ai_re, ai_im, parity_sign(g1, i), g1.minus);
  };
  std::uint64_t i = b;
  for (; i < e && i % kUnroll != 0; ++i) one_row(i);
  for (; i + kUnroll <= e; i += kUnroll) {
    const __m512i sign0 = parity_sign(g0, i);
    const __m512i sign1 = K1 != kNone ? parity_sign(g1, i) : sign0;
#pragma GCC unroll 4
    for (std::uint64_t r = 0; r < kUnroll; ++r) {
      const __m512d ai_re = _mm512_set1_pd(amps[2 * (i + r)]);
      const __m512d ai_im = _mm512_set1_pd(amps[2 * (i + r) + 1]);
      add_row<K0>(amps, g0, i + r, ai_re, ai_im, sign0, g0.minus_at[r]);
      add_row<K1>(amps, g1, i + r, ai_re, ai_im, sign1, g1.minus_at[r]);
    }
  }
  for (; i < e; ++i) one_row(i);
  group0.acc = g0.acc;
  if constexpr (K1 != kNone) group1.acc = g1.acc;  // a lone vector's group1 is group0 itself
}

using Walk = void (*)(const double*, Group&, Group&, std::uint64_t, std::uint64_t);

template <int K0, int K1 = kNone>
Walk walk_for(int k1) {
  if constexpr (K1 == kKinds) {
    return nullptr;
  } else {
    return k1 == K1 ? &walk<K0, K1> : walk_for<K0, K1 + 1>(k1);
  }
}

template <int K0 = kSingleReal>
Walk walk_for(int k0, int k1) {
  if constexpr (K0 == kKinds) {
    return nullptr;
  } else {
    return k0 == K0 ? walk_for<K0>(k1) : walk_for<K0 + 1>(k0, k1);
  }
}

// The kind a vector of terms [first, first + n) walks with.
int kind_of(const EnergyChunk& c, std::size_t first, std::size_t n) {
  bool single = true;
  bool all_real = true;
  for (std::size_t k = first; k < first + n; ++k) {
    single = single && c.slot[k] == c.slot[first];
    all_real = all_real && (c.base_turns[k] & 1u) == 0;
  }
  return single ? (all_real ? kSingleReal : kSingle) : (all_real ? kGatherReal : kGather);
}

}  // namespace

void energy_chunk_avx512(const EnergyChunk& c, std::uint64_t b, std::uint64_t e, double* out) {
  // Two ways to lay terms into vectors: eight consecutive terms each, or one flip mask's terms
  // each (terms are sorted by flip mask, so those are consecutive too). The second takes more
  // vectors but no gathers; take the one with fewer vector passes, a gather counted as two.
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
    Group g0 = group_of(c, first[v], size[v]);
    Group g1 = pair ? group_of(c, first[v + 1], size[v + 1]) : g0;
    walk_for(g0.kind, pair ? g1.kind : kNone)(c.amps, g0, g1, b, e);
    _mm512_mask_storeu_pd(out + first[v], static_cast<__mmask8>((1u << size[v]) - 1), g0.acc);
    if (pair) {
      _mm512_mask_storeu_pd(out + first[v + 1], static_cast<__mmask8>((1u << size[v + 1]) - 1),
                            g1.acc);
    }
  }
}

}  // namespace zelt
