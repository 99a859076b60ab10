#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "circuit/gate_type.hpp"
#include "state/complex.hpp"
#include "util/bits.hpp"
#include "util/error.hpp"
#include "util/parallel.hpp"

// Gate kernels. Index arithmetic lives in three drivers (a walk over the pairs of one qubit, a walk
// over every amplitude with its index, and a walk over the quadruples of two qubits); the gates'
// algebra is a small function on the amplitudes handed over. Each pair or amplitude is independent
// of the others, so any policy gives the same bits as the serial walk.
namespace zelt::kernels {

// 1 / sqrt(2) as 1.0 / std::sqrt(2.0) rounds it: 0x3FE6A09E667F3BCC, one ulp below the correctly
// rounded value.
inline constexpr double kHadamard = 0.7071067811865475;
// cos(pi/4) correctly rounded, for T.
inline constexpr double kQuarterPi = 0.7071067811865476;

// Amplitudes per piece when a kernel runs on the pool (512 KiB), and the smallest state whose
// kernels run there.
inline constexpr std::uint64_t kKernelGrain = std::uint64_t{1} << 15;
inline constexpr std::uint64_t kParallelKernelDimension = std::uint64_t{1} << 16;

// Visits every pair (i, i + 2^q) with bit q of i clear, i increasing.
template <class Policy, class PairFn>
void for_each_pair(Complex* amps, std::uint64_t dimension, std::uint64_t q, const PairFn& fn) {
  const std::uint64_t m = bits::bit(q);
  Policy::for_each(0, dimension / 2, kKernelGrain / 2, [&](std::uint64_t kb, std::uint64_t ke) {
    // k counts the pairs; i is the k-th index with bit q clear.
    std::uint64_t i = bits::insert_zero_bit(kb, q);
    for (std::uint64_t k = kb; k < ke; ++k) {
      fn(amps[i], amps[i + m]);
      ++i;
      if (i & m) i += m;
    }
  });
}

// Visits every amplitude with its index.
template <class Policy, class AmpFn>
void for_each_amplitude(Complex* amps, std::uint64_t dimension, const AmpFn& fn) {
  Policy::for_each(0, dimension, kKernelGrain, [&](std::uint64_t b, std::uint64_t e) {
    for (std::uint64_t i = b; i < e; ++i) fn(i, amps[i]);
  });
}

// Visits every index with bits lo and hi clear (lo != hi), increasing; fn gets that index.
template <class Policy, class QuadFn>
void for_each_quad(std::uint64_t dimension, std::uint64_t a, std::uint64_t b, const QuadFn& fn) {
  const std::uint64_t lo = a < b ? a : b;
  const std::uint64_t hi = a < b ? b : a;
  Policy::for_each(0, dimension / 4, kKernelGrain / 4, [&](std::uint64_t kb, std::uint64_t ke) {
    for (std::uint64_t k = kb; k < ke; ++k) {
      fn(bits::insert_zero_bit(bits::insert_zero_bit(k, lo), hi));
    }
  });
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

// Applies one gate to the amplitudes of an n-qubit state, checking its qubit entries first.
template <class Policy>
void apply_gate(Complex* amps, std::uint64_t num_qubits, const GateType& gate,
                std::span<const std::uint64_t> qubits, std::span<const double> params) {
  const std::uint64_t dimension = std::uint64_t{1} << num_qubits;
  switch (gate.kind) {
    case GateKind::I:
      return;
    case GateKind::X:
    case GateKind::Y:
    case GateKind::Z:
    case GateKind::H:
    case GateKind::S:
    case GateKind::SX:
    case GateKind::T:
    case GateKind::RX:
    case GateKind::RY:
    case GateKind::RZ:
      break;
    case GateKind::CX:
    case GateKind::CZ:
    case GateKind::SWAP: {
      require_qubit_entries(qubits, 2);
      const std::uint64_t a = qubits[0], b = qubits[1];
      require_in_register(a, num_qubits, dimension);
      if (b >= num_qubits) {
        // The first index with bit a set and bit b clear is 2^a; its partner is 2^a + 2^b.
        const std::uint64_t first = bits::bit(a);
        throw_index_out_of_bounds(dimension, b < 64 ? first + bits::bit(b)
                                                    : std::numeric_limits<std::uint64_t>::max());
      }
      if (a == b) return;  // no index has the two bits different
      const std::uint64_t ma = bits::bit(a), mb = bits::bit(b);
      if (gate.kind == GateKind::CX) {
        for_each_quad<Policy>(dimension, a, b, [&](std::uint64_t i) {
          std::swap(amps[i | ma], amps[i | ma | mb]);
        });
      } else if (gate.kind == GateKind::SWAP) {
        for_each_quad<Policy>(dimension, a, b, [&](std::uint64_t i) {
          std::swap(amps[i | ma], amps[i | mb]);
        });
      } else {
        for_each_quad<Policy>(dimension, a, b, [&](std::uint64_t i) {
          Complex& v = amps[i | ma | mb];
          v = {-v.re, -v.im};
        });
      }
      return;
    }
  }

  require_qubit_entries(qubits, 1);
  const std::uint64_t q = qubits[0];
  require_in_register(q, num_qubits, dimension);
  const std::uint64_t m = bits::bit(q);

  double c = 0.0, s = 0.0;
  if (gate.is_rotation()) {
    const double theta = params.empty() ? gate.angle : params[0];
    const double h = theta * 0.5;
    c = std::cos(h);
    s = std::sin(h);
  }

  switch (gate.kind) {
    case GateKind::X:
      for_each_pair<Policy>(amps, dimension, q, apply_x);
      return;
    case GateKind::Y:
      for_each_pair<Policy>(amps, dimension, q, apply_y);
      return;
    case GateKind::H:
      for_each_pair<Policy>(amps, dimension, q, apply_h);
      return;
    case GateKind::SX:
      for_each_pair<Policy>(amps, dimension, q, apply_sx);
      return;
    case GateKind::RX:
      for_each_pair<Policy>(amps, dimension, q,
                            [c, s](Complex& a0, Complex& a1) { apply_rx(a0, a1, c, s); });
      return;
    case GateKind::RY:
      for_each_pair<Policy>(amps, dimension, q,
                            [c, s](Complex& a0, Complex& a1) { apply_ry(a0, a1, c, s); });
      return;
    case GateKind::Z:
      for_each_amplitude<Policy>(amps, dimension, [m](std::uint64_t i, Complex& a) {
        if (i & m) a = {-a.re, -a.im};
      });
      return;
    case GateKind::S:
      // diag(1, i): i * (x + iy) = -y + ix.
      for_each_amplitude<Policy>(amps, dimension, [m](std::uint64_t i, Complex& a) {
        if (i & m) a = {-a.im, a.re};
      });
      return;
    case GateKind::T:
      // diag(1, e^(i pi/4)): w (1 + i)(x + iy) = (w (x - y), w (x + y)).
      for_each_amplitude<Policy>(amps, dimension, [m](std::uint64_t i, Complex& a) {
        if (i & m) a = {(a.re - a.im) * kQuarterPi, (a.re + a.im) * kQuarterPi};
      });
      return;
    case GateKind::RZ:
      for_each_amplitude<Policy>(amps, dimension, [m, c, s](std::uint64_t i, Complex& a) {
        const Complex x = a;
        if (i & m) {
          a = {c * x.re - s * x.im, c * x.im + s * x.re};
        } else {
          a = {c * x.re + s * x.im, c * x.im - s * x.re};
        }
      });
      return;
    case GateKind::I:
    case GateKind::CX:
    case GateKind::CZ:
    case GateKind::SWAP:
      return;  // handled above
  }
}

}  // namespace zelt::kernels
