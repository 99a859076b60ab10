#pragma once

#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "zelt/variational/evaluator.hpp"

// The engine's test inputs, shared by the tests of one process and of spread states.
namespace zelt::variational::cases {

inline PauliTerm term(double c, std::vector<PauliFactor> ops) {
  return PauliTerm{std::move(ops), c};
}

inline PauliSum sum_of(std::vector<PauliTerm> terms) {
  PauliSum s;
  s.terms = std::move(terms);
  return s;
}

// A fermionic double excitation's strings under Jordan-Wigner on qubits i < j < a < b: eight
// strings flipping the four qubits, with Z strings between i and j and between a and b.
inline PauliSum double_excitation_strings(std::uint64_t i, std::uint64_t j, std::uint64_t a,
                                          std::uint64_t b) {
  static const char* kPatterns[8] = {"XXXY", "XXYX", "XYXX", "XYYY",
                                     "YXXX", "YXYY", "YYXY", "YYYX"};
  static const double kSigns[8] = {1, 1, -1, 1, -1, 1, -1, -1};
  PauliSum s;
  const std::uint64_t qubits[4] = {i, j, a, b};
  for (int p = 0; p < 8; ++p) {
    std::vector<PauliFactor> ops;
    for (int k = 0; k < 4; ++k) {
      ops.push_back({qubits[k], kPatterns[p][k] == 'X' ? Pauli::X : Pauli::Y});
    }
    for (std::uint64_t q = i + 1; q < j; ++q) ops.push_back({q, Pauli::Z});
    for (std::uint64_t q = a + 1; q < b; ++q) ops.push_back({q, Pauli::Z});
    s.terms.push_back(term(0.125 * kSigns[p], ops));
  }
  return s;
}

inline Generator double_excitation(std::uint64_t n, std::uint64_t i, std::uint64_t j,
                                   std::uint64_t a, std::uint64_t b) {
  return Generator(double_excitation_strings(i, j, a, b), n);
}

// Generators of every form on low, middle and high qubits: pair groups with and without Z
// strings, a single rotation, a diagonal group and a string too wide for family tables.
inline std::vector<Generator> generators_for(std::uint64_t n) {
  std::vector<Generator> g;
  g.push_back(double_excitation(n, 0, 1, 2, 3));
  g.push_back(double_excitation(n, 1, 2, n / 2 + 1, n - 1));
  g.push_back(Generator(sum_of({term(0.5, {{0, Pauli::X}, {3, Pauli::Z}, {n - 1, Pauli::Y}}),
                                term(-0.5, {{0, Pauli::Y}, {3, Pauli::Z}, {n - 1, Pauli::X}})}),
                        n));
  g.push_back(Generator(sum_of({term(0.7, {{n / 2, Pauli::Y}})}), n));
  g.push_back(Generator(sum_of({term(0.3, {{1, Pauli::Z}, {n - 2, Pauli::Z}}),
                                term(-0.2, {{0, Pauli::Z}}), term(0.1, {})}),
                        n));
  std::vector<PauliFactor> wide;
  for (std::uint64_t q = 0; q < n; ++q) wide.push_back({q, q % 3 == 0 ? Pauli::Y : Pauli::X});
  g.push_back(Generator(sum_of({term(0.4, wide)}), n));
  // Flips on the lowest qubits, whose rows do not come in runs: the two lowest, a single
  // excitation over a Z, three low flips with phase qubits in and above their block, a low and a
  // high flip with a Z string between, and flips above the lowest qubits with a Z below them.
  g.push_back(Generator(sum_of({term(0.5, {{0, Pauli::X}, {1, Pauli::Y}})}), n));
  g.push_back(Generator(sum_of({term(0.5, {{0, Pauli::X}, {1, Pauli::Z}, {2, Pauli::Y}}),
                                term(-0.5, {{0, Pauli::Y}, {1, Pauli::Z}, {2, Pauli::X}})}),
                        n));
  g.push_back(Generator(
      sum_of({term(
          0.6, {{0, Pauli::X}, {1, Pauli::X}, {2, Pauli::Y}, {3, Pauli::Z}, {n - 1, Pauli::Z}})}),
      n));
  std::vector<PauliFactor> hop_xy{{1, Pauli::X}, {n - 1, Pauli::Y}},
      hop_yx{{1, Pauli::Y}, {n - 1, Pauli::X}};
  for (std::uint64_t q = 2; q + 1 < n; ++q) {
    hop_xy.push_back({q, Pauli::Z});
    hop_yx.push_back({q, Pauli::Z});
  }
  g.push_back(Generator(sum_of({term(0.5, hop_xy), term(-0.5, hop_yx)}), n));
  g.push_back(Generator(sum_of({term(0.3, {{0, Pauli::Z}, {2, Pauli::Y}, {n - 2, Pauli::X}})}), n));
  g.push_back(Generator(sum_of({term(-0.9, {{1, Pauli::Z}, {4, Pauli::X}})}), n));
  // From 8 qubits, a string over seven low flips: a group of 64 families, more than one batch.
  if (n >= 8) {
    g.push_back(Generator(sum_of({term(0.35, {{0, Pauli::X},
                                              {1, Pauli::X},
                                              {2, Pauli::Y},
                                              {3, Pauli::X},
                                              {4, Pauli::X},
                                              {5, Pauli::X},
                                              {6, Pauli::Y},
                                              {n - 1, Pauli::Z}})}),
                          n));
  }
  return g;
}

inline Hamiltonian random_hamiltonian(std::uint64_t n, std::size_t count, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::uint64_t> qubit(0, n - 1);
  std::uniform_int_distribution<int> op(1, 3);
  std::normal_distribution<double> coefficient;
  PauliSum s;
  for (std::size_t t = 0; t < count; ++t) {
    std::vector<PauliFactor> ops;
    std::uint64_t used = 0;
    for (int f = 0; f < 4; ++f) {
      const std::uint64_t q = qubit(rng);
      if (used >> q & 1) continue;  // each qubit once keeps every term Hermitian
      used |= std::uint64_t{1} << q;
      ops.push_back({q, static_cast<Pauli>(op(rng))});
    }
    s.terms.push_back(term(coefficient(rng), ops));
  }
  return Hamiltonian(s);
}

struct Results {
  double energy;
  std::vector<double> gradient;
  std::vector<double> pool;
  std::vector<Complex> state;
};

// The energy with its gradient, the pool gradients of the ansatz's own generators and the state,
// from an Evaluator or a SpreadEvaluator.
template <class Engine>
Results evaluate(Engine& ev, const Ansatz& ansatz, const Hamiltonian& h,
                 const std::vector<double>& theta) {
  Results r;
  r.gradient.resize(theta.size());
  r.energy = ev.energy_and_gradient(ansatz, h, theta, r.gradient);
  std::vector<const Generator*> pool;
  for (const Generator& g : ansatz.generators()) pool.push_back(&g);
  r.pool.resize(pool.size());
  ev.pool_gradients(ansatz, h, theta, pool, r.pool);
  r.state.resize(std::uint64_t{1} << ansatz.num_qubits());
  if constexpr (requires { ev.state(ansatz, theta, std::span<Complex>(r.state)); }) {
    ev.state(ansatz, theta, r.state);
  } else {
    const auto amps = ev.state(ansatz, theta).amplitudes();
    r.state.assign(amps.begin(), amps.end());
  }
  return r;
}

inline bool same_bits(const Results& a, const Results& b) {
  return std::memcmp(&a.energy, &b.energy, sizeof(double)) == 0 &&
         std::memcmp(a.gradient.data(), b.gradient.data(), a.gradient.size() * 8) == 0 &&
         std::memcmp(a.pool.data(), b.pool.data(), a.pool.size() * 8) == 0 &&
         std::memcmp(a.state.data(), b.state.data(), a.state.size() * 16) == 0;
}

}  // namespace zelt::variational::cases
