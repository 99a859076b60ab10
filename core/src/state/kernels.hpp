#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "state/gate_algebra.hpp"
#include "util/parallel.hpp"
#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/state/complex.hpp"
#include "zelt/core/state/prepared_gate.hpp"
#include "zelt/core/util/bits.hpp"
#include "zelt/core/util/error.hpp"

// Gate kernels: the checks that turn a gate into a PreparedGate, and the run of a prepared gate
// over a state, cut into pieces for the policy. The pieces' walks and the gates' algebra are in
// gate_algebra.hpp, compiled once per instruction-set variant; each pair or amplitude is
// independent of the others, so any policy and any variant give the same bits as the serial walk.
namespace zelt::kernels {

// The baseline's algebra (apply_h, kHadamard, ...) under the kernels' own names.
using namespace baseline;

// The amplitude index that an out-of-register qubit q would first touch (2^q), saturated for
// q >= 64, where it cannot be written as an index.
inline std::uint64_t first_index_of_qubit(std::uint64_t q) {
  return q < 64 ? bits::bit(q) : std::numeric_limits<std::uint64_t>::max();
}

// Throws unless qubits holds at least `needed` entries.
inline void require_qubit_entries(std::span<const std::uint64_t> qubits, std::size_t needed) {
  if (qubits.size() < needed) throw_index_out_of_bounds(qubits.size(), qubits.size());
}

// Throws unless q is a qubit of an n-qubit register.
inline void require_in_register(std::uint64_t q, std::uint64_t num_qubits,
                                std::uint64_t dimension) {
  if (q >= num_qubits) throw_index_out_of_bounds(dimension, first_index_of_qubit(q));
}

// Checks the gate's qubit entries and qubits against an n-qubit register (throwing the index
// error, before any amplitude is touched) and computes its constants once.
inline PreparedGate prepare_gate(std::uint64_t num_qubits, const GateType& gate,
                                 std::span<const std::uint64_t> qubits,
                                 std::span<const double> params) {
  const std::uint64_t dimension = std::uint64_t{1} << num_qubits;
  PreparedGate g;
  g.kind = gate.kind;
  if (gate.kind == GateKind::I) {
    g.changes_nothing = true;
    return g;
  }
  if (qubit_count(gate.kind) == 2) {
    require_qubit_entries(qubits, 2);
    g.a = qubits[0];
    g.b = qubits[1];
    require_in_register(g.a, num_qubits, dimension);
    if (g.b >= num_qubits) {
      // The first index with bit a set and bit b clear is 2^a; its partner is 2^a + 2^b.
      throw_index_out_of_bounds(dimension, g.b < 64 ? bits::bit(g.a) + bits::bit(g.b)
                                                    : std::numeric_limits<std::uint64_t>::max());
    }
    g.changes_nothing = g.a == g.b;  // no index has the two bits different
    return g;
  }
  require_qubit_entries(qubits, 1);
  g.a = qubits[0];
  require_in_register(g.a, num_qubits, dimension);
  if (gate.has_angle()) {
    // The angle rule of rotation_angle(), on the pieces the kernels are handed.
    const double theta = params.empty() ? gate.angle : params[0];
    const double h = theta * 0.5;
    g.c = std::cos(h);
    g.s = std::sin(h);
  }
  return g;
}

// How many of a state's `dimension` amplitudes a prepared gate reads and writes: the diagonal
// kinds that leave the amplitudes with the gate's qubit at 0 alone (Z, S, T) and the two-qubit
// kinds touch half of them, the others all.
inline std::uint64_t touched_amplitudes(const PreparedGate& g, std::uint64_t dimension) {
  if (g.changes_nothing) return 0;
  switch (g.kind) {
    case GateKind::Z:
    case GateKind::S:
    case GateKind::T:
    case GateKind::CX:
    case GateKind::CZ:
    case GateKind::SWAP:
      return dimension / 2;
    case GateKind::I:
    case GateKind::X:
    case GateKind::Y:
    case GateKind::H:
    case GateKind::SX:
    case GateKind::RX:
    case GateKind::RY:
    case GateKind::RZ:
      return dimension;
  }
  return dimension;  // no kind: every enumerator is listed above
}

// The highest qubit a prepared gate touches.
inline std::uint64_t highest_qubit(const PreparedGate& g) {
  return qubit_count(g.kind) == 2 && g.b > g.a ? g.b : g.a;
}

// Largest state whose gates run inline on the baseline's walk: 32 amplitudes, eight cache lines.
inline constexpr std::uint64_t kInlineGateDimension = 32;

// Runs a prepared gate over amplitudes [0, dimension), a register or an aligned block of one
// whose size exceeds 2^highest_qubit(g), where the gate's pairs all lie inside the block, with the
// kernels of `table`'s instruction-set variant (every variant gives the same bits).
template <class Policy>
void run_gate(Complex* amps, std::uint64_t dimension, const PreparedGate& g,
              const GateKernels& table = default_gate_kernels()) {
  if (g.changes_nothing) return;
  // A piece of a one-qubit gate is a range of its pairs, of a two-qubit gate a range of its
  // quadruples (the indices with both its bits clear).
  const std::uint64_t per = qubit_count(g.kind) == 2 ? 4 : 2;
  // A state of a few cache lines is done sooner by the baseline's walk inlined here than by a call
  // into the table's (the same bits either way).
  if (dimension <= kInlineGateDimension) {
    baseline::gate_piece(amps, g, 0, dimension / per);
    return;
  }
  const GatePieceKernel piece = table.gate_piece;
  Policy::for_each_slice(0, dimension / per, kKernelGrain / per, dimension * sizeof(Complex),
                         [=](std::uint64_t kb, std::uint64_t ke) { piece(amps, g, kb, ke); });
}

// Applies one gate to the amplitudes of an n-qubit state, checking its qubit entries first.
template <class Policy>
void apply_gate(Complex* amps, std::uint64_t num_qubits, const GateType& gate,
                std::span<const std::uint64_t> qubits, std::span<const double> params,
                const GateKernels& table = default_gate_kernels()) {
  const PreparedGate g = prepare_gate(num_qubits, gate, qubits, params);
  run_gate<Policy>(amps, std::uint64_t{1} << num_qubits, g, table);
}

}  // namespace zelt::kernels
