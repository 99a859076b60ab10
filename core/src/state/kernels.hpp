#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/state/complex.hpp"
#include "zelt/core/util/bits.hpp"
#include "zelt/core/util/error.hpp"
#include "zelt/core/util/parallel.hpp"

// Gate kernels. Index arithmetic lives in two drivers (a walk over the pairs of one qubit, and a
// walk over the quadruples of two qubits); the gates' algebra is a small function on the
// amplitudes handed over. Each pair or amplitude is independent of the others, so any policy gives
// the same bits as the serial walk.
namespace zelt::kernels {

// 1 / sqrt(2) as 1.0 / std::sqrt(2.0) rounds it: 0x3FE6A09E667F3BCC, one ulp below the correctly
// rounded value.
inline constexpr double kHadamard = 0.7071067811865475;
// cos(pi/4) correctly rounded, for T.
inline constexpr double kQuarterPi = 0.7071067811865476;

// Visits every pair (i, i + 2^q) with bit q of i clear, i increasing. fn must be a lambda (not a
// function pointer) so that it is inlined into the walk.
template <class Policy, class PairFn>
void for_each_pair(Complex* amps, std::uint64_t dimension, std::uint64_t q, const PairFn& fn) {
  const std::uint64_t m = bits::bit(q);
  // k counts the pairs; pairs whose k differ only in the low q bits have consecutive first
  // indices, so the walk goes through contiguous runs of up to 2^q pairs.
  const auto piece = [&](std::uint64_t kb, std::uint64_t ke) {
    if (m == 1) {
      for (std::uint64_t k = kb; k < ke; ++k) fn(amps[2 * k], amps[2 * k + 1]);
      return;
    }
    std::uint64_t k = kb;
    while (k < ke) {
      const std::uint64_t run = std::min(m - (k & (m - 1)), ke - k);
      Complex* low = amps + bits::insert_zero_bit(k, q);
      Complex* high = low + m;
      for (std::uint64_t t = 0; t < run; ++t) fn(low[t], high[t]);
      k += run;
    }
  };
  Policy::for_each_slice(0, dimension / 2, kKernelGrain / 2, dimension * sizeof(Complex), piece);
}

// Visits every index with bits a and b clear (a != b), increasing; fn gets that index.
template <class Policy, class QuadFn>
void for_each_quad(std::uint64_t dimension, std::uint64_t a, std::uint64_t b, const QuadFn& fn) {
  const std::uint64_t lo = a < b ? a : b;
  const std::uint64_t hi = a < b ? b : a;
  const std::uint64_t m = bits::bit(lo);
  // Runs of k that differ only in their low `lo` bits map to consecutive indices.
  const auto piece = [&](std::uint64_t kb, std::uint64_t ke) {
    std::uint64_t k = kb;
    while (k < ke) {
      const std::uint64_t run = std::min(m - (k & (m - 1)), ke - k);
      const std::uint64_t first = bits::insert_zero_bit(bits::insert_zero_bit(k, lo), hi);
      for (std::uint64_t t = 0; t < run; ++t) fn(first + t);
      k += run;
    }
  };
  Policy::for_each_slice(0, dimension / 4, kKernelGrain / 4, dimension * sizeof(Complex), piece);
}

// The algebra of each gate on one pair (a0, a1), both read before either is written.
inline void apply_x(Complex& a0, Complex& a1) { std::swap(a0, a1); }

inline void apply_y(Complex& a0, Complex& a1) {
  const Complex x0 = a0, x1 = a1;
  a0 = {x1.im, -x1.re};
  a1 = {-x0.im, x0.re};
}

inline void apply_h(Complex& a0, Complex& a1) {
  const Complex x0 = a0, x1 = a1;
  a0 = {(x0.re + x1.re) * kHadamard, (x0.im + x1.im) * kHadamard};
  a1 = {(x0.re - x1.re) * kHadamard, (x0.im - x1.im) * kHadamard};
}

inline void apply_rx(Complex& a0, Complex& a1, double c, double s) {
  const Complex x0 = a0, x1 = a1;
  a0 = {c * x0.re + s * x1.im, c * x0.im - s * x1.re};
  a1 = {c * x1.re + s * x0.im, c * x1.im - s * x0.re};
}

inline void apply_ry(Complex& a0, Complex& a1, double c, double s) {
  const Complex x0 = a0, x1 = a1;
  a0 = {c * x0.re - s * x1.re, c * x0.im - s * x1.im};
  a1 = {s * x0.re + c * x1.re, s * x0.im + c * x1.im};
}

// SX = 1/2 [[1+i, 1-i], [1-i, 1+i]].
inline void apply_sx(Complex& a0, Complex& a1) {
  const Complex x0 = a0, x1 = a1;
  a0 = {((x0.re - x0.im) + (x1.re + x1.im)) * 0.5, ((x0.re + x0.im) + (x1.im - x1.re)) * 0.5};
  a1 = {((x0.re + x0.im) + (x1.re - x1.im)) * 0.5, ((x0.im - x0.re) + (x1.re + x1.im)) * 0.5};
}

// The diagonal kinds' factors on one amplitude: a1 has the gate's qubit at 1, a0 at 0.
inline void apply_z_one(Complex& a1) { a1 = {-a1.re, -a1.im}; }

// diag(1, i): i * (x + iy) = -y + ix.
inline void apply_s_one(Complex& a1) { a1 = {-a1.im, a1.re}; }

// diag(1, e^(i pi/4)): w (1 + i)(x + iy) = (w (x - y), w (x + y)).
inline void apply_t_one(Complex& a1) {
  a1 = {(a1.re - a1.im) * kQuarterPi, (a1.re + a1.im) * kQuarterPi};
}

// RZ: a0 times c - is, a1 times c + is.
inline void apply_rz_zero(Complex& a0, double c, double s) {
  const Complex x0 = a0;
  a0 = {c * x0.re + s * x0.im, c * x0.im - s * x0.re};
}
inline void apply_rz_one(Complex& a1, double c, double s) {
  const Complex x1 = a1;
  a1 = {c * x1.re - s * x1.im, c * x1.im + s * x1.re};
}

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
  if (gate.is_rotation()) {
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
    default:
      return dimension;
  }
}

// The highest qubit a prepared gate touches.
inline std::uint64_t highest_qubit(const PreparedGate& g) {
  return qubit_count(g.kind) == 2 && g.b > g.a ? g.b : g.a;
}

// Runs a prepared gate over amplitudes [0, dimension), a register or an aligned block of one
// whose size exceeds 2^highest_qubit(g), where the gate's pairs all lie inside the block.
template <class Policy>
void run_gate(Complex* amps, std::uint64_t dimension, const PreparedGate& g) {
  if (g.changes_nothing) return;
  const double c = g.c, s = g.s;
  switch (g.kind) {
    case GateKind::I:
      return;
    case GateKind::X:
      for_each_pair<Policy>(amps, dimension, g.a,
                            [](Complex& a0, Complex& a1) { apply_x(a0, a1); });
      return;
    case GateKind::Y:
      for_each_pair<Policy>(amps, dimension, g.a,
                            [](Complex& a0, Complex& a1) { apply_y(a0, a1); });
      return;
    case GateKind::H:
      for_each_pair<Policy>(amps, dimension, g.a,
                            [](Complex& a0, Complex& a1) { apply_h(a0, a1); });
      return;
    case GateKind::SX:
      for_each_pair<Policy>(amps, dimension, g.a,
                            [](Complex& a0, Complex& a1) { apply_sx(a0, a1); });
      return;
    case GateKind::RX:
      for_each_pair<Policy>(amps, dimension, g.a,
                            [c, s](Complex& a0, Complex& a1) { apply_rx(a0, a1, c, s); });
      return;
    case GateKind::RY:
      for_each_pair<Policy>(amps, dimension, g.a,
                            [c, s](Complex& a0, Complex& a1) { apply_ry(a0, a1, c, s); });
      return;
    // The diagonal kinds walk the same pairs: the amplitude with bit q clear (a0) and the one
    // with it set (a1) each get their own factor, so no index is tested per amplitude.
    case GateKind::Z:
      for_each_pair<Policy>(amps, dimension, g.a, [](Complex&, Complex& a1) { apply_z_one(a1); });
      return;
    case GateKind::S:
      for_each_pair<Policy>(amps, dimension, g.a, [](Complex&, Complex& a1) { apply_s_one(a1); });
      return;
    case GateKind::T:
      for_each_pair<Policy>(amps, dimension, g.a, [](Complex&, Complex& a1) { apply_t_one(a1); });
      return;
    case GateKind::RZ:
      for_each_pair<Policy>(amps, dimension, g.a, [c, s](Complex& a0, Complex& a1) {
        apply_rz_zero(a0, c, s);
        apply_rz_one(a1, c, s);
      });
      return;
    case GateKind::CX: {
      const std::uint64_t mc = bits::bit(g.a), mt = bits::bit(g.b);
      for_each_quad<Policy>(dimension, g.a, g.b, [amps, mc, mt](std::uint64_t i) {
        std::swap(amps[i | mc], amps[i | mc | mt]);
      });
      return;
    }
    case GateKind::SWAP: {
      const std::uint64_t ma = bits::bit(g.a), mb = bits::bit(g.b);
      for_each_quad<Policy>(dimension, g.a, g.b, [amps, ma, mb](std::uint64_t i) {
        std::swap(amps[i | ma], amps[i | mb]);
      });
      return;
    }
    case GateKind::CZ: {
      const std::uint64_t both = bits::bit(g.a) | bits::bit(g.b);
      for_each_quad<Policy>(dimension, g.a, g.b,
                            [amps, both](std::uint64_t i) { apply_z_one(amps[i | both]); });
      return;
    }
  }
}

// Applies one gate to the amplitudes of an n-qubit state, checking its qubit entries first.
template <class Policy>
void apply_gate(Complex* amps, std::uint64_t num_qubits, const GateType& gate,
                std::span<const std::uint64_t> qubits, std::span<const double> params) {
  const PreparedGate g = prepare_gate(num_qubits, gate, qubits, params);
  run_gate<Policy>(amps, std::uint64_t{1} << num_qubits, g);
}

}  // namespace zelt::kernels
