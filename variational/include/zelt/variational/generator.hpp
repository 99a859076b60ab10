#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelt/core/observable/pauli_sum.hpp"

namespace zelt::variational {

// Input that the caller must fix (a bad generator, qubit, parameter count, ...); the message says
// what and how. The Python layer raises it as ValueError.
class InvalidArgument : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A Hermitian Pauli string as masks: flip_mask holds its X and Y qubits, phase_mask its Z and Y
// qubits. Row i meets row i ^ flip_mask with the phase <i|P|i ^ flip_mask> =
// i^(base_turns + 2 parity(i & phase_mask)), base_turns = 3 * (number of Y) mod 4.
struct PauliString {
  std::uint64_t flip_mask = 0;
  std::uint64_t phase_mask = 0;
  std::uint32_t base_turns = 0;
};

// A weighted string, the coefficient real.
struct WeightedString {
  PauliString string;
  double coefficient = 0.0;
};

// Reduces a term's factors to a Hermitian string and the sign its factors multiply it by
// (products such as "Z0 X0" = iY0 carry a phase); throws InvalidArgument when the product is not
// Hermitian (an odd power of i) or names a qubit at or beyond `num_qubits`. `what` names the term
// in the message.
WeightedString weighted_string_of(const PauliTerm& term, std::uint64_t num_qubits,
                                  const std::string& what);

// Whether two strings commute: an even number of qubits where one has X or Y and the other Z or Y
// in the other sense.
bool strings_commute(const PauliString& a, const PauliString& b);

// The text of a string in the notation "X0 Y3 Z5", qubits ascending.
std::string string_text(const PauliString& s);

// One family of a pair group: the rows i whose bits within the flip mask equal `pattern` (whose
// highest flip bit is clear), each rotated with its partner i ^ flip_mask. On the family the
// generator acts as (G psi)_i = sigma(i) w psi_{i^flip}, sigma(i) = (-1)^parity(i & outside), and
// (G psi)_{i^flip} = sigma(i) conj(w) psi_i, with w the family's weight.
struct PairFamily {
  std::uint64_t pattern = 0;
  double weight_re = 0.0;
  double weight_im = 0.0;
  double magnitude = 0.0;  // |w|, never zero
};

// Strings of a generator that flip the same qubits and share their phase qubits outside them.
// Such strings act on each pair (i, i ^ flip_mask) alone, so exp(-i theta G) of the group is one
// rotation per pair, all pairs of one family by the same angle.
struct PairGroup {
  std::uint64_t flip_mask = 0;
  std::uint64_t outside_mask = 0;
  std::uint32_t family_begin = 0;  // into Generator::families
  std::uint32_t family_end = 0;
};

// Strings of a generator that flip nothing: exp(-i theta G) multiplies row i by
// exp(-i theta d(i)), d(i) = sum_j c_j (-1)^parity(i & z_j), read from a table over the parities.
struct DiagonalGroup {
  static constexpr std::size_t kMaxStrings = 8;
  std::uint64_t phase_masks[kMaxStrings] = {};
  double coefficients[kMaxStrings] = {};
  std::uint32_t count = 0;
};

// A single string whose flip mask is too wide for a table of families: walked pair by pair with
// its phase read from the parity.
struct WideString {
  WeightedString string;
};

// G = sum_j c_j P_j, real coefficients, mutually commuting strings, compiled once into passes over
// a state: one pass per pair group and per diagonal group. exp(-i theta G) is the product of the
// groups' exponentials (the strings commute, so their order does not change the operator); the
// order of the passes is fixed (pair groups by first appearance, then wide strings, then diagonal
// groups), and so are the bits.
class Generator {
 public:
  // The strings of the terms, equal strings merged (coefficients added in term order) and zero
  // ones dropped. Throws InvalidArgument when a term is not Hermitian, names a qubit at or beyond
  // num_qubits, the strings do not commute, or nothing is left.
  Generator(const PauliSum& terms, std::uint64_t num_qubits);

  const std::vector<WeightedString>& strings() const { return strings_; }
  const std::vector<PairGroup>& pair_groups() const { return pair_groups_; }
  const std::vector<PairFamily>& families() const { return families_; }
  const std::vector<WideString>& wide_strings() const { return wide_; }
  const std::vector<DiagonalGroup>& diagonal_groups() const { return diagonal_; }
  // Whether exp(-i theta G) keeps the number of set bits of every basis state: each family pairs
  // rows with as many set bits, and nothing flips outside families.
  bool conserves_number() const { return conserves_number_; }
  // Whether exp(-i theta G) keeps the number of set even bits and the number of set odd bits of
  // every basis state (the spin-up and spin-down electron counts of a Jordan-Wigner register in
  // the order of even qubits up, odd qubits down): each family pairs rows with as many of each,
  // and nothing flips outside families.
  bool conserves_spins() const { return conserves_spins_; }
  // Highest qubit any string acts on (flip or phase), or -1 for the identity alone.
  std::int64_t max_qubit() const { return max_qubit_; }

 private:
  std::vector<WeightedString> strings_;
  std::vector<PairGroup> pair_groups_;
  std::vector<PairFamily> families_;
  std::vector<WideString> wide_;
  std::vector<DiagonalGroup> diagonal_;
  std::int64_t max_qubit_ = -1;
  bool conserves_number_ = true;
  bool conserves_spins_ = true;
};

// Flip masks with more bits than this are walked string by string instead of by family tables.
inline constexpr unsigned kMaxFamilyBits = 12;

}  // namespace zelt::variational
