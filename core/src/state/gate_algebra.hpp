#pragma once

// The gates' algebra and the walk over one piece of a gate's pairs or quadruples, written once and
// compiled once per instruction-set variant. kernels.hpp includes it for the baseline; a variant's
// translation unit (gate_piece_avx2.cpp, gate_piece_avx512.cpp) defines ZELT_GATE_VARIANT to its
// own namespace name first and includes nothing else of the kernels. Every function here thus has
// another name in every variant, and calls nothing defined elsewhere, so an out-of-line copy
// compiled for one target can never stand in for another's.
#include <cstdint>

#include "zelt/core/state/complex.hpp"
#include "zelt/core/state/prepared_gate.hpp"

#if !defined(ZELT_GATE_VARIANT)
#define ZELT_GATE_VARIANT baseline
#endif

namespace zelt::kernels::ZELT_GATE_VARIANT {
// 1 / sqrt(2) as 1.0 / std::sqrt(2.0) rounds it: 0x3FE6A09E667F3BCC, one ulp below the correctly
// rounded value.
inline constexpr double kHadamard = 0.7071067811865475;
// cos(pi/4) correctly rounded, for T.
inline constexpr double kQuarterPi = 0.7071067811865476;

// The algebra of each gate on one pair (a0, a1), both read before either is written.
inline void apply_x(Complex& a0, Complex& a1) {
  const Complex x0 = a0;
  a0 = a1;
  a1 = x0;
}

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

// A product subtracted is written as the product with a negated factor added (c x - s y ==
// c x + s (-y) bit for bit, for every value but NaN payloads): a compiler that vectorises lanes
// alternating between an addition and a subtraction of products may fuse them into one rounding
// (fmaddsub) even with contraction off; lanes that all add products it leaves alone.
inline void apply_rx(Complex& a0, Complex& a1, double c, double s) {
  const Complex x0 = a0, x1 = a1;
  a0 = {c * x0.re + s * x1.im, c * x0.im + s * -x1.re};
  a1 = {c * x1.re + s * x0.im, c * x1.im + s * -x0.re};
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
  a0 = {c * x0.re + s * x0.im, c * x0.im + s * -x0.re};
}
inline void apply_rz_one(Complex& a1, double c, double s) {
  const Complex x1 = a1;
  a1 = {c * x1.re + s * -x1.im, c * x1.im + s * x1.re};
}

// k with a zero bit inserted at position q (the bits at and above q move up by one).
inline std::uint64_t with_zero_at(std::uint64_t k, std::uint64_t q) {
  const std::uint64_t low = (std::uint64_t{1} << q) - 1;
  return ((k & ~low) << 1) | (k & low);
}

// fn(a0, a1) on the pairs [kb, ke) of qubit q, in increasing order. Pairs whose numbers differ
// only in the low q bits have consecutive first indices, so the walk goes through contiguous
// runs of up to 2^q pairs. fn must be a lambda, so that it is inlined into the walk.
template <class PairFn>
inline void pairs_in(Complex* amps, std::uint64_t q, std::uint64_t kb, std::uint64_t ke,
                     const PairFn& fn) {
  const std::uint64_t m = std::uint64_t{1} << q;
  if (m == 1) {
    for (std::uint64_t k = kb; k < ke; ++k) fn(amps[2 * k], amps[2 * k + 1]);
    return;
  }
  std::uint64_t k = kb;
  while (k < ke) {
    const std::uint64_t left = m - (k & (m - 1));
    const std::uint64_t run = left < ke - k ? left : ke - k;
    Complex* low = amps + with_zero_at(k, q);
    Complex* high = low + m;
    for (std::uint64_t t = 0; t < run; ++t) fn(low[t], high[t]);
    k += run;
  }
}

// fn(first, count, stride) for the quadruples [kb, ke) of qubits lo < hi, in increasing order:
// their indices with both bits clear are first, first + stride, ... (count of them) per call, and
// adding a multiple of the stride up to the run's end never changes bit lo or hi. With lo > 0 the
// runs are contiguous (up to 2^lo indices); with lo == 0 every second index up to the next block
// of bit hi, or for hi == 1 every fourth index of the whole piece, so that the short runs of the
// lowest qubits do not cost an index computation each.
template <class RunFn>
inline void quad_runs_in(std::uint64_t lo, std::uint64_t hi, std::uint64_t kb, std::uint64_t ke,
                         const RunFn& fn) {
  if (kb >= ke) return;
  if (lo == 0 && hi == 1) {
    fn(4 * kb, ke - kb, std::uint64_t{4});
    return;
  }
  const std::uint64_t m = std::uint64_t{1} << (lo == 0 ? hi - 1 : lo);
  const std::uint64_t stride = lo == 0 ? 2 : 1;
  std::uint64_t k = kb;
  while (k < ke) {
    const std::uint64_t left = m - (k & (m - 1));
    const std::uint64_t run = left < ke - k ? left : ke - k;
    fn(with_zero_at(with_zero_at(k, lo), hi), run, stride);
    k += run;
  }
}

// Swaps x[t * stride] and y[t * stride] for t < count; the two runs never overlap.
inline void swap_runs(Complex* x, Complex* y, std::uint64_t count, std::uint64_t stride) {
  if (stride == 1) {
    Complex* __restrict xs = x;
    Complex* __restrict ys = y;
    for (std::uint64_t t = 0; t < count; ++t) apply_x(xs[t], ys[t]);
    return;
  }
  for (std::uint64_t t = 0; t < count; ++t) apply_x(x[t * stride], y[t * stride]);
}

// A two-qubit gate's qubits in increasing order (lo, hi) and its bits (2^a, 2^b).
struct QuadMasks {
  std::uint64_t lo, hi, ma, mb;
};
inline QuadMasks quad_masks(const PreparedGate& g) {
  return {g.a < g.b ? g.a : g.b, g.a < g.b ? g.b : g.a, std::uint64_t{1} << g.a,
          std::uint64_t{1} << g.b};
}

// Prepared gate g on its pieces [kb, ke).
inline void gate_piece(Complex* amps, const PreparedGate& g, std::uint64_t kb, std::uint64_t ke) {
  if (g.changes_nothing) return;
  const double c = g.c, s = g.s;
  const std::uint64_t q = g.a;
  switch (g.kind) {
    case GateKind::I:
      return;
    case GateKind::X:
      pairs_in(amps, q, kb, ke, [](Complex& a0, Complex& a1) { apply_x(a0, a1); });
      return;
    case GateKind::Y:
      pairs_in(amps, q, kb, ke, [](Complex& a0, Complex& a1) { apply_y(a0, a1); });
      return;
    case GateKind::H:
      pairs_in(amps, q, kb, ke, [](Complex& a0, Complex& a1) { apply_h(a0, a1); });
      return;
    case GateKind::SX:
      pairs_in(amps, q, kb, ke, [](Complex& a0, Complex& a1) { apply_sx(a0, a1); });
      return;
    case GateKind::RX:
      pairs_in(amps, q, kb, ke, [c, s](Complex& a0, Complex& a1) { apply_rx(a0, a1, c, s); });
      return;
    case GateKind::RY:
      pairs_in(amps, q, kb, ke, [c, s](Complex& a0, Complex& a1) { apply_ry(a0, a1, c, s); });
      return;
    // The diagonal kinds walk the same pairs: the amplitude with bit q clear (a0) and the one
    // with it set (a1) each get their own factor, so no index is tested per amplitude.
    case GateKind::Z:
      pairs_in(amps, q, kb, ke, [](Complex&, Complex& a1) { apply_z_one(a1); });
      return;
    case GateKind::S:
      pairs_in(amps, q, kb, ke, [](Complex&, Complex& a1) { apply_s_one(a1); });
      return;
    case GateKind::T:
      pairs_in(amps, q, kb, ke, [](Complex&, Complex& a1) { apply_t_one(a1); });
      return;
    case GateKind::RZ:
      pairs_in(amps, q, kb, ke, [c, s](Complex& a0, Complex& a1) {
        apply_rz_zero(a0, c, s);
        apply_rz_one(a1, c, s);
      });
      return;
    case GateKind::CX: {
      // Where the control (a) is 1, the target's (b) two values swap.
      const auto [lo, hi, ma, mb] = quad_masks(g);
      quad_runs_in(lo, hi, kb, ke,
                   [amps, ma, mb](std::uint64_t first, std::uint64_t n, std::uint64_t d) {
                     swap_runs(amps + (first | ma), amps + (first | ma | mb), n, d);
                   });
      return;
    }
    case GateKind::CZ: {
      const auto [lo, hi, ma, mb] = quad_masks(g);
      quad_runs_in(lo, hi, kb, ke,
                   [amps, ma, mb](std::uint64_t first, std::uint64_t n, std::uint64_t d) {
                     Complex* both = amps + (first | ma | mb);
                     for (std::uint64_t t = 0; t < n; ++t) apply_z_one(both[t * d]);
                   });
      return;
    }
    case GateKind::SWAP: {
      const auto [lo, hi, ma, mb] = quad_masks(g);
      quad_runs_in(lo, hi, kb, ke,
                   [amps, ma, mb](std::uint64_t first, std::uint64_t n, std::uint64_t d) {
                     swap_runs(amps + (first | ma), amps + (first | mb), n, d);
                   });
      return;
    }
  }
}

}  // namespace zelt::kernels::ZELT_GATE_VARIANT

#undef ZELT_GATE_VARIANT
