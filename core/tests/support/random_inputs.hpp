#pragma once

#include <cstdint>
#include <random>

#include "zelt/core/state/brask_state.hpp"

namespace zelt::testing {

// A state of n qubits with independent normal real and imaginary parts (not normalised: the
// comparisons here are bitwise, so any values do).
inline BraskState random_unnormalised_state(std::uint64_t n, std::mt19937_64& rng) {
  BraskState state(n);
  std::normal_distribution<double> normal;
  for (Complex& a : state.mutable_amplitudes()) a = {normal(rng), normal(rng)};
  return state;
}

}  // namespace zelt::testing
