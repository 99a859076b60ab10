// The energy's chunk kernel on AVX2: four terms per vector, one lane each, as the AVX-512 kernel.
// AVX2 has no vector popcount: the parity of i & phase mask is a nibble-parity table lookup per
// byte (vpshufb) and a byte sum per lane (vpsadbw), whose low bit is the parity.
#include <immintrin.h>

#include "zelt/core/observable/energy_chunk.hpp"

namespace zelt {
namespace {

constexpr std::size_t kLanes = 4;

struct Lanes {
  __m256i flip2;        // 2 * flip mask: the partner's offset in doubles
  __m256i phase;        // phase masks
  __m256i minus;        // bit 63 set where the base quarter turns are 2 or 3
  __m256d real;         // bit 63 set in lanes whose phases are 1 and -1 (even base)
  std::uint64_t flip;   // the lanes' flip mask when they all share it
  bool single;
  bool all_real;
};

Lanes lanes_of(const EnergyChunk& c, std::size_t first, std::size_t n) {
  alignas(32) std::uint64_t flip2[kLanes];
  alignas(32) std::uint64_t phase[kLanes];
  alignas(32) std::uint64_t minus[kLanes];
  alignas(32) std::uint64_t real[kLanes];
  Lanes l;
  l.flip = c.flips[c.slot[first]];
  l.single = true;
  l.all_real = true;
  for (std::size_t k = 0; k < kLanes; ++k) {
    const bool used = k < n;
    const std::uint64_t flip = used ? c.flips[c.slot[first + k]] : l.flip;
    const std::uint32_t base = used ? c.base_turns[first + k] : 0;
    flip2[k] = 2 * flip;
    phase[k] = used ? c.phase_masks[first + k] : 0;
    minus[k] = static_cast<std::uint64_t>((base >> 1) & 1u) << 63;
    real[k] = (base & 1u) == 0 ? std::uint64_t{1} << 63 : 0;
    l.single = l.single && flip == l.flip;
    l.all_real = l.all_real && (base & 1u) == 0;
  }
  l.flip2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(flip2));
  l.phase = _mm256_load_si256(reinterpret_cast<const __m256i*>(phase));
  l.minus = _mm256_load_si256(reinterpret_cast<const __m256i*>(minus));
  l.real = _mm256_castsi256_pd(_mm256_load_si256(reinterpret_cast<const __m256i*>(real)));
  return l;
}

template <bool Single, bool AllReal>
__m256d walk(const double* amps, const Lanes& l, std::uint64_t b, std::uint64_t e) {
  // Parity of each nibble value, in both 128-bit halves (vpshufb looks up within a half).
  const __m256i nibble_parity = _mm256_setr_epi8(0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0,
                                                 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0);
  const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  __m256d acc = _mm256_set1_pd(-0.0);
  for (std::uint64_t i = b; i < e; ++i) {
    const __m256d ai_re = _mm256_broadcast_sd(amps + 2 * i);
    const __m256d ai_im = _mm256_broadcast_sd(amps + 2 * i + 1);
    __m256d aj_re;
    __m256d aj_im;
    if constexpr (Single) {
      const std::uint64_t j = i ^ l.flip;
      aj_re = _mm256_broadcast_sd(amps + 2 * j);
      aj_im = _mm256_broadcast_sd(amps + 2 * j + 1);
    } else {
      const __m256i j2 = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(2 * i)),
                                          l.flip2);
      aj_re = _mm256_i64gather_pd(amps, j2, 8);
      aj_im = _mm256_i64gather_pd(amps + 1, j2, 8);
    }
    const __m256i x = _mm256_and_si256(_mm256_set1_epi64x(static_cast<long long>(i)), l.phase);
    const __m256i byte_parity =
        _mm256_xor_si256(_mm256_shuffle_epi8(nibble_parity, _mm256_and_si256(x, low_nibbles)),
                         _mm256_shuffle_epi8(nibble_parity, _mm256_and_si256(
                                                                _mm256_srli_epi64(x, 4),
                                                                low_nibbles)));
    const __m256i parity = _mm256_sad_epu8(byte_parity, zero);
    // Bit 63 set where the phase is -1 (real lanes) or -i (imaginary lanes).
    const __m256i minus = _mm256_xor_si256(_mm256_slli_epi64(parity, 63), l.minus);
    const __m256d p = _mm256_add_pd(_mm256_mul_pd(ai_re, aj_re), _mm256_mul_pd(ai_im, aj_im));
    // -p is p with its sign bit flipped, as the scalar negation.
    __m256d v = _mm256_xor_pd(p, _mm256_castsi256_pd(minus));
    if constexpr (!AllReal) {
      const __m256d qi =
          _mm256_sub_pd(_mm256_mul_pd(ai_im, aj_re), _mm256_mul_pd(ai_re, aj_im));
      const __m256d qmi =
          _mm256_sub_pd(_mm256_mul_pd(ai_re, aj_im), _mm256_mul_pd(ai_im, aj_re));
      const __m256d imaginary = _mm256_blendv_pd(qi, qmi, _mm256_castsi256_pd(minus));
      v = _mm256_blendv_pd(imaginary, v, l.real);
    }
    acc = _mm256_add_pd(acc, v);
  }
  return acc;
}

}  // namespace

void energy_chunk_avx2(const EnergyChunk& c, std::uint64_t b, std::uint64_t e, double* out) {
  for (std::size_t first = 0; first < c.count; first += kLanes) {
    const std::size_t n = c.count - first < kLanes ? c.count - first : kLanes;
    const Lanes l = lanes_of(c, first, n);
    __m256d acc;
    if (l.single) {
      acc = l.all_real ? walk<true, true>(c.amps, l, b, e) : walk<true, false>(c.amps, l, b, e);
    } else {
      acc = l.all_real ? walk<false, true>(c.amps, l, b, e) : walk<false, false>(c.amps, l, b, e);
    }
    alignas(32) double sums[kLanes];
    _mm256_store_pd(sums, acc);
    for (std::size_t k = 0; k < n; ++k) out[first + k] = sums[k];
  }
}

}  // namespace zelt
