#pragma once

#include <cmath>
#include <cstdint>

#include "util/parallel.hpp"
#include "zelt/core/state/brask_state.hpp"

namespace zelt {

// One amplitude's share of the entropy: (-p) log2 p for p = |a|^2 > 1e-12, else exactly 0 (a NaN
// probability fails the test and adds nothing).
inline double entropy_share(const Complex& a) {
  const double p = a.re * a.re + a.im * a.im;
  return p > 1e-12 ? (-p) * std::log2(p) : 0.0;
}

// The Shannon entropy in bits of the state's basis-state probabilities, summed under Policy.
template <class Policy>
double entropy_with(const BraskState& state) {
  const Complex* amps = state.amplitudes().data();
  return Policy::tree_sum(0, state.dimension(), kEntropyGrain,
                          [amps](std::uint64_t b, std::uint64_t e) {
                            double sum = -0.0;
                            for (std::uint64_t i = b; i < e; ++i) sum += entropy_share(amps[i]);
                            return sum;
                          });
}

}  // namespace zelt
