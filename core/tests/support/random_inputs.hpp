#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "zelt/core/circuit/brask_graph.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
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

// Terms of up to five factors on qubits below n, so that flip masks repeat and groups are large,
// with repeated qubits, I factors and, in every seventh term, a Z beyond the register: every
// phase rule is exercised.
inline PauliSum random_pauli_sum(std::uint64_t n, std::size_t terms, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::uint64_t> qubit(0, n - 1);
  std::uniform_int_distribution<int> op(0, 3);
  std::uniform_int_distribution<int> length(0, 5);
  std::normal_distribution<double> coefficient;
  PauliSum sum;
  for (std::size_t t = 0; t < terms; ++t) {
    std::vector<PauliFactor> factors;
    const int k = length(rng);
    for (int f = 0; f < k; ++f) factors.push_back({qubit(rng), static_cast<Pauli>(op(rng))});
    if (t % 7 == 3) factors.push_back({n + 3, Pauli::Z});
    sum.add_term(std::move(factors), coefficient(rng));
  }
  return sum;
}

// `length` operations of every kind (I to SWAP) with random angles, on two random qubits below n
// (so two-qubit kinds sometimes name one qubit twice, and one-qubit kinds ignore the second), every
// third with a parameter: low and wide gates, and gates that change nothing, mixed.
inline BraskGraph random_circuit(std::uint64_t n, std::size_t length, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> kind(0, static_cast<int>(kGateKindCount) - 1);
  std::uniform_int_distribution<std::uint64_t> qubit(0, n - 1);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  BraskGraph circuit{{}, n};
  for (std::size_t k = 0; k < length; ++k) {
    const GateType gate{static_cast<GateKind>(kind(rng)), angle(rng)};
    std::vector<std::uint64_t> qubits{qubit(rng), qubit(rng)};
    std::vector<double> params;
    if (k % 3 == 0) params.push_back(angle(rng));
    circuit.add_gate_with_params(gate, std::move(qubits), std::move(params));
  }
  return circuit;
}

}  // namespace zelt::testing
