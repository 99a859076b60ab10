// The gate kernels compiled for AVX2: the same algebra and walks as the baseline, which the
// compiler may carry out on wider vectors (separate multiplies and additions, no fused
// multiply-add).
#define ZELT_GATE_VARIANT avx2
#include "state/gate_algebra.hpp"

namespace zelt {

void gate_piece_avx2(Complex* amps, const kernels::PreparedGate& g, std::uint64_t kb,
                     std::uint64_t ke) {
  kernels::avx2::gate_piece(amps, g, kb, ke);
}

}  // namespace zelt
