// The energy's chunk kernel on AVX-512 (F/BW/DQ/VL, VPOPCNTDQ): eight terms per vector.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zelt {
namespace {

struct Lanes512 {
  static constexpr std::size_t kLanes = 8;
  using D = __m512d;
  using I = __m512i;
  using RealMask = __mmask8;

  static D set1(double x) { return _mm512_set1_pd(x); }
  static I set1_bits(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
  static I load_bits(const std::uint64_t* x) { return _mm512_load_si512(x); }
  static D add(D a, D b) { return _mm512_add_pd(a, b); }
  static D sub(D a, D b) { return _mm512_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm512_mul_pd(a, b); }
  static I bit_and(I a, I b) { return _mm512_and_si512(a, b); }
  static I bit_xor(I a, I b) { return _mm512_xor_si512(a, b); }
  // 0x96 is the three-way XOR.
  static D xor3(D a, I b, I c) {
    return _mm512_castsi512_pd(_mm512_ternarylogic_epi64(_mm512_castpd_si512(a), b, c, 0x96));
  }
  // The masked shift with a zero source: GCC 12 warns on the unmasked one's undefined source.
  static I parity_sign(I x) { return _mm512_maskz_slli_epi64(0xff, _mm512_popcnt_epi64(x), 63); }
  static D pick_minus(I minus, D plus_value, D minus_value) {
    return _mm512_mask_blend_pd(_mm512_test_epi64_mask(minus, minus), plus_value, minus_value);
  }
  static D pick_real(RealMask real, D imaginary, D real_value) {
    return _mm512_mask_blend_pd(real, imaginary, real_value);
  }
  static RealMask real_mask(const bool* real) {
    unsigned m = 0;
    for (std::size_t k = 0; k < kLanes; ++k) m |= real[k] ? 1u << k : 0u;
    return static_cast<RealMask>(m);
  }
  // Lanes 0-3's pairs into one vector and lanes 4-7's into another, then the real parts of both
  // into `re` and the imaginary parts into `im`, in lane order.
  static void load_partners(const double* amps, const std::uint64_t* rows, D& re, D& im) {
    const auto pair = [amps](std::uint64_t row) { return _mm_loadu_pd(amps + 2 * row); };
    D low = _mm512_castpd128_pd512(pair(rows[0]));
    D high = _mm512_castpd128_pd512(pair(rows[4]));
    low = _mm512_insertf64x2(low, pair(rows[1]), 1);
    high = _mm512_insertf64x2(high, pair(rows[5]), 1);
    low = _mm512_insertf64x2(low, pair(rows[2]), 2);
    high = _mm512_insertf64x2(high, pair(rows[6]), 2);
    low = _mm512_insertf64x2(low, pair(rows[3]), 3);
    high = _mm512_insertf64x2(high, pair(rows[7]), 3);
    re = _mm512_permutex2var_pd(low, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), high);
    im = _mm512_permutex2var_pd(low, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), high);
  }
  static void store(double* out, std::size_t n, D x) {
    _mm512_mask_storeu_pd(out, static_cast<__mmask8>((1u << n) - 1), x);
  }
};

}  // namespace
}  // namespace zelt

#include "observable/energy_chunk_lanes.hpp"

namespace zelt {

void energy_chunk_avx512(const EnergyChunk& c, std::uint64_t b, std::uint64_t e, double* out) {
  energy_chunk_with<Lanes512>(c, b, e, out);
}

}  // namespace zelt
