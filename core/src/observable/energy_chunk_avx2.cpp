// The energy's chunk kernel on AVX2: four terms per vector. AVX2 has no vector popcount: the
// parity of i & phase mask is a nibble-parity table lookup per byte (vpshufb) and a byte sum per
// lane (vpsadbw), whose low bit is the parity.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zelt {
namespace {

struct Lanes256 {
  static constexpr std::size_t kLanes = 4;
  using D = __m256d;
  using I = __m256i;
  using RealMask = __m256d;  // bit 63 set in real lanes

  static D set1(double x) { return _mm256_set1_pd(x); }
  static I set1_bits(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
  static I load_bits(const std::uint64_t* x) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(x));
  }
  static D add(D a, D b) { return _mm256_add_pd(a, b); }
  static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
  static I bit_and(I a, I b) { return _mm256_and_si256(a, b); }
  static I bit_xor(I a, I b) { return _mm256_xor_si256(a, b); }
  static D xor3(D a, I b, I c) { return _mm256_xor_pd(a, _mm256_castsi256_pd(bit_xor(b, c))); }
  static I parity_sign(I x) {
    // Parity of each nibble value, in both 128-bit halves (vpshufb looks up within a half).
    const __m256i nibble_parity = _mm256_setr_epi8(0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0,
                                                   0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0);
    const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
    const __m256i byte_parity = _mm256_xor_si256(
        _mm256_shuffle_epi8(nibble_parity, _mm256_and_si256(x, low_nibbles)),
        _mm256_shuffle_epi8(nibble_parity, _mm256_and_si256(_mm256_srli_epi64(x, 4), low_nibbles)));
    return _mm256_slli_epi64(_mm256_sad_epu8(byte_parity, _mm256_setzero_si256()), 63);
  }
  static D pick_minus(I minus, D plus_value, D minus_value) {
    return _mm256_blendv_pd(plus_value, minus_value, _mm256_castsi256_pd(minus));
  }
  static D pick_real(RealMask real, D imaginary, D real_value) {
    return _mm256_blendv_pd(imaginary, real_value, real);
  }
  static RealMask real_mask(const bool* real) {
    alignas(32) std::uint64_t bits[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) bits[k] = real[k] ? std::uint64_t{1} << 63 : 0;
    return _mm256_castsi256_pd(load_bits(bits));
  }
  // Lanes 0 and 2's pairs into one vector, lanes 1 and 3's into another; the unpacks then give
  // the real and the imaginary parts in lane order.
  static void load_partners(const double* amps, const std::uint64_t* rows, D& re, D& im) {
    const auto pair = [amps](std::uint64_t row) { return _mm_loadu_pd(amps + 2 * row); };
    const D even = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(rows[0])), pair(rows[2]), 1);
    const D odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(rows[1])), pair(rows[3]), 1);
    re = _mm256_unpacklo_pd(even, odd);
    im = _mm256_unpackhi_pd(even, odd);
  }
  static void store(double* out, std::size_t n, D x) {
    alignas(32) double sums[kLanes];
    _mm256_store_pd(sums, x);
    for (std::size_t k = 0; k < n; ++k) out[k] = sums[k];
  }
};

}  // namespace
}  // namespace zelt

#include "observable/energy_chunk_lanes.hpp"

namespace zelt {

void energy_chunk_avx2(const EnergyChunk& c, std::uint64_t b, std::uint64_t e, double* out) {
  energy_chunk_with<Lanes256>(c, b, e, out);
}

}  // namespace zelt
