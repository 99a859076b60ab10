#pragma once

#include <cstdint>
#include <vector>

namespace zelt {

class BraskState;
class EnergyScratch;
struct EnergyKernels;

// The single-qubit Pauli operators, one byte each.
enum class Pauli : std::uint8_t { I = 0, X = 1, Y = 2, Z = 3 };

// One factor of a Pauli string: a qubit index and its operator, in that order.
struct PauliFactor {
  std::uint64_t qubit = 0;
  Pauli op = Pauli::I;

  friend bool operator==(const PauliFactor&, const PauliFactor&) = default;
};

// A weighted Pauli string. Factors stay in the order given; I factors and repeated qubits are kept.
struct PauliTerm {
  std::vector<PauliFactor> ops;
  double coefficient = 0.0;
};

// A real-weighted sum of Pauli strings, terms in insertion order. Nothing is merged, sorted or
// checked against a qubit count.
struct PauliSum {
  std::vector<PauliTerm> terms;

  // Appends one term.
  void add_term(std::vector<PauliFactor> ops, double coefficient);

  // Re <psi|H|psi> of the state, as a parallel sum over terms of parallel sums over amplitudes.
  // Throws InternalError "index out of bounds: the len is D but the index is j" when an X or Y
  // factor names a qubit that the state does not have; a Z or I there reads a 0 bit on every row
  // and has no effect.
  double expectation_value(const BraskState& state) const;

  // The same, with working memory that the caller keeps across evaluations and the energy kernels
  // of an instruction-set variant (every variant gives the same bits).
  double expectation_value(const BraskState& state, EnergyScratch& scratch) const;
  double expectation_value(const BraskState& state, EnergyScratch& scratch,
                           const EnergyKernels& kernels) const;
};

// The built-in two-qubit H2 model (6 terms) and four-qubit LiH model (9 terms).
PauliSum h2_hamiltonian();
PauliSum lih_hamiltonian();

}  // namespace zelt
