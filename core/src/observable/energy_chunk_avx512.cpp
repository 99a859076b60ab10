// The energy's chunk kernel on AVX-512 (F/BW/DQ/VL, VPOPCNTDQ): eight terms per vector, one lane
// each. Per row the partner amplitudes of the eight terms are loaded (one broadcast when the terms
// share a flip mask, a gather otherwise), the values are formed by the scalar formulas lane by
// lane (separate multiply and add), and each lane picks its phase by the parity of i & phase mask
// and adds into its own running sum, so every term's additions stay in row order.
#include <immintrin.h>

#include "zelt/core/observable/energy_chunk.hpp"

namespace zelt {
namespace {

constexpr std::size_t kLanes = 8;

struct Lanes {
  __m512i flip2;        // 2 * flip mask: the partner's offset in doubles
  __m512i phase;        // phase masks
  __m512i minus;        // bit 63 set where the base quarter turns are 2 or 3
  __mmask8 real;        // lanes whose phases are 1 and -1 (even base)
  std::uint64_t flip;   // the lanes' flip mask when they all share it
  bool single;
  bool all_real;
};

Lanes lanes_of(const EnergyChunk& c, std::size_t first, std::size_t n) {
  alignas(64) std::uint64_t flip2[kLanes];
  alignas(64) std::uint64_t phase[kLanes];
  alignas(64) std::uint64_t minus[kLanes];
  Lanes l;
  l.flip = c.flips[c.slot[first]];
  l.single = true;
  l.all_real = true;
  l.real = 0;
  for (std::size_t k = 0; k < kLanes; ++k) {
    // Lanes past the chunk's end repeat nothing harmful: partner = the flip of lane 0, no phase.
    const bool used = k < n;
    const std::uint64_t flip = used ? c.flips[c.slot[first + k]] : l.flip;
    const std::uint32_t base = used ? c.base_turns[first + k] : 0;
    flip2[k] = 2 * flip;
    phase[k] = used ? c.phase_masks[first + k] : 0;
    minus[k] = static_cast<std::uint64_t>((base >> 1) & 1u) << 63;
    l.single = l.single && flip == l.flip;
    if ((base & 1u) == 0) {
      l.real = static_cast<__mmask8>(l.real | (1u << k));
    } else {
      l.all_real = false;
    }
  }
  l.flip2 = _mm512_load_si512(flip2);
  l.phase = _mm512_load_si512(phase);
  l.minus = _mm512_load_si512(minus);
  return l;
}

template <bool Single, bool AllReal>
__m512d walk(const double* amps, const Lanes& l, std::uint64_t b, std::uint64_t e) {
  __m512d acc = _mm512_set1_pd(-0.0);
  for (std::uint64_t i = b; i < e; ++i) {
    const __m512d ai_re = _mm512_set1_pd(amps[2 * i]);
    const __m512d ai_im = _mm512_set1_pd(amps[2 * i + 1]);
    __m512d aj_re;
    __m512d aj_im;
    if constexpr (Single) {
      const std::uint64_t j = i ^ l.flip;
      aj_re = _mm512_set1_pd(amps[2 * j]);
      aj_im = _mm512_set1_pd(amps[2 * j + 1]);
    } else {
      const __m512i j2 = _mm512_xor_si512(_mm512_set1_epi64(static_cast<long long>(2 * i)),
                                          l.flip2);
      // The masked forms with a zero source: GCC 12 warns on the unmasked ones' undefined source.
      aj_re = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, j2, amps, 8);
      aj_im = _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, j2, amps + 1, 8);
    }
    // Bit 63 set where the phase is -1 (real lanes) or -i (imaginary lanes).
    const __m512i parity = _mm512_popcnt_epi64(
        _mm512_and_si512(_mm512_set1_epi64(static_cast<long long>(i)), l.phase));
    const __m512i minus = _mm512_xor_si512(_mm512_maskz_slli_epi64(0xff, parity, 63), l.minus);
    const __m512d p = _mm512_add_pd(_mm512_mul_pd(ai_re, aj_re), _mm512_mul_pd(ai_im, aj_im));
    // -p is p with its sign bit flipped, as the scalar negation.
    __m512d v = _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(p), minus));
    if constexpr (!AllReal) {
      const __m512d qi =
          _mm512_sub_pd(_mm512_mul_pd(ai_im, aj_re), _mm512_mul_pd(ai_re, aj_im));
      const __m512d qmi =
          _mm512_sub_pd(_mm512_mul_pd(ai_re, aj_im), _mm512_mul_pd(ai_im, aj_re));
      const __m512d imaginary =
          _mm512_mask_blend_pd(_mm512_test_epi64_mask(minus, minus), qi, qmi);
      v = _mm512_mask_blend_pd(l.real, imaginary, v);
    }
    acc = _mm512_add_pd(acc, v);
  }
  return acc;
}

}  // namespace

void energy_chunk_avx512(const EnergyChunk& c, std::uint64_t b, std::uint64_t e, double* out) {
  for (std::size_t first = 0; first < c.count; first += kLanes) {
    const std::size_t n = c.count - first < kLanes ? c.count - first : kLanes;
    const Lanes l = lanes_of(c, first, n);
    __m512d acc;
    if (l.single) {
      acc = l.all_real ? walk<true, true>(c.amps, l, b, e) : walk<true, false>(c.amps, l, b, e);
    } else {
      acc = l.all_real ? walk<false, true>(c.amps, l, b, e) : walk<false, false>(c.amps, l, b, e);
    }
    _mm512_mask_storeu_pd(out + first, static_cast<__mmask8>((1u << n) - 1), acc);
  }
}

}  // namespace zelt
