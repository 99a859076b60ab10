#pragma once

#include <cstdint>

#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/dispatch/isa.hpp"
#include "zelt/core/state/complex.hpp"

namespace zelt::kernels {

// A gate checked against a register and reduced to what its kernel needs: the kind, the qubits it
// reads (a; b for two-qubit kinds) and, for rotations, c = cos(theta/2) and s = sin(theta/2).
struct PreparedGate {
  GateKind kind = GateKind::I;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  double c = 0.0;
  double s = 0.0;
  bool changes_nothing = false;  // I, or a two-qubit kind on one qubit twice
};

}  // namespace zelt::kernels

namespace zelt {

// Applies prepared gate g to the pieces [kb, ke) of a state: for a one-qubit kind the pairs
// (i, i + 2^a) numbered by k, i = k with a zero bit inserted at a; for a two-qubit kind the
// quadruples numbered likewise with zero bits inserted at both qubits. One such function per
// instruction-set variant (gate_algebra.hpp).
using GatePieceKernel = void (*)(Complex* amps, const kernels::PreparedGate& g, std::uint64_t kb,
                                 std::uint64_t ke);

void gate_piece_baseline(Complex* amps, const kernels::PreparedGate& g, std::uint64_t kb,
                         std::uint64_t ke);
void gate_piece_avx2(Complex* amps, const kernels::PreparedGate& g, std::uint64_t kb,
                     std::uint64_t ke);
void gate_piece_avx512(Complex* amps, const kernels::PreparedGate& g, std::uint64_t kb,
                       std::uint64_t ke);

// The gate kernels of one instruction-set variant.
struct GateKernels {
  Isa isa;
  GatePieceKernel gate_piece;
};

// The gate kernels of `isa`; throws InternalError when this CPU cannot run that variant.
const GateKernels& gate_kernels(Isa isa);

// The gate kernels of detected_isa(), chosen once.
const GateKernels& default_gate_kernels();

}  // namespace zelt
