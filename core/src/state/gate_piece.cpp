// The gate kernels of the baseline variant.
#include "state/gate_algebra.hpp"

namespace zelt {

void gate_piece_baseline(Complex* amps, const kernels::PreparedGate& g, std::uint64_t kb,
                         std::uint64_t ke) {
  kernels::baseline::gate_piece(amps, g, kb, ke);
}

}  // namespace zelt
