#pragma once

#include <cmath>
#include <utility>

namespace zelt::variational {

// sqrt(x^2 + y^2) correctly rounded, without overflow or underflow on the way, from basic
// arithmetic alone. The C library's hypot is not correctly rounded (glibc 2.36's misses on about
// 1 in 1,000 random pairs) and its symbol version moved to GLIBC_2.35, newer than the wheel's
// floor; this one gives the same bits on every machine.
//
// The squares are formed exactly as sums of two doubles (Veltkamp's split, Dekker's product), so
// that s = x^2 + y^2 is known to about 106 bits; h = sqrt(s_hi) is then corrected by one Newton
// step on the exact residual s - h^2. The step's own error is of the order of 2^-105 relative, so
// the result is the correctly rounded one unless sqrt(s) lies that close to a rounding boundary.
inline double magnitude(double x, double y) {
  double a = std::fabs(x), b = std::fabs(y);
  if (std::isinf(a) || std::isinf(b)) return HUGE_VAL;
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a < b) std::swap(a, b);
  if (b == 0.0) return a;
  // Below this ratio sqrt(a^2 + b^2) < a (1 + 2^-61), which rounds to a.
  if (b < a * 0x1p-30) return a;
  // a in [1, 2) and b above 2^-31 after scaling by a power of two, which is exact.
  const int e = std::ilogb(a);
  a = std::scalbn(a, -e);
  b = std::scalbn(b, -e);

  // Dekker's exact product p + err = u * v; Veltkamp's split halves each factor into 26 bits.
  const auto exact_product = [](double u, double v, double& p, double& err) {
    const auto split = [](double w, double& hi, double& lo) {
      const double c = 134217729.0 * w;  // 2^27 + 1
      hi = c - (c - w);
      lo = w - hi;
    };
    double uh, ul, vh, vl;
    split(u, uh, ul);
    split(v, vh, vl);
    p = u * v;
    err = ((uh * vh - p) + uh * vl + ul * vh) + ul * vl;
  };
  double aa, aa_err, bb, bb_err;
  exact_product(a, a, aa, aa_err);
  exact_product(b, b, bb, bb_err);
  // aa >= bb: the sum's rounding error is exact (Fast2Sum).
  const double s = aa + bb;
  const double s_err = (aa - s) + bb + aa_err + bb_err;

  const double h = std::sqrt(s);
  double hh, hh_err;
  exact_product(h, h, hh, hh_err);
  // s - h^2: s - hh is exact, as hh lies within a few units of s's last place.
  const double residual = ((s - hh) - hh_err) + s_err;
  return std::scalbn(h + residual / (2.0 * h), e);
}

}  // namespace zelt::variational
