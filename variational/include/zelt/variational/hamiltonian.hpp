#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelt/core/observable/pauli_sum.hpp"

namespace zelt::variational {

// The engine's private views of H for its passes (passes.hpp).
struct RowTerms;
struct PackedRowTables;

// A Hermitian Hamiltonian kept for the variational engine: the sum itself (its energy is the
// core's grouped energy of it) and its terms grouped by flip mask for H psi, the groups in
// increasing order of their masks. Immutable once made,
// so any number of evaluations may read it at once.
class Hamiltonian {
 public:
  // Throws InvalidArgument when a term is not Hermitian or its coefficient is not finite.
  explicit Hamiltonian(PauliSum sum);

  const PauliSum& sum() const { return sum_; }
  std::size_t num_terms() const { return sum_.terms.size(); }
  // Highest qubit named by any factor, or -1 when no factor names one.
  std::int64_t max_qubit() const { return max_qubit_; }
  // Throws InvalidArgument unless every factor names a qubit of an n-qubit register.
  void require_fits(std::uint64_t num_qubits) const;

  // The flip mask of the first group (in increasing mask order) whose terms change the number of
  // set bits of some basis state with a weight that does not cancel, or nullopt when the
  // Hamiltonian keeps that number (a particle-number-conserving Jordan-Wigner Hamiltonian).
  std::optional<std::uint64_t> number_changing_flips() const;

  // Whether H keeps the spin-up and spin-down electron counts (even and odd set bits): for every
  // group, the terms that share their phase qubits outside its flip sum to zero on every row whose
  // partner has other counts. A sufficient test (true for molecular Jordan-Wigner Hamiltonians);
  // groups that flip more than 16 qubits and move a count are taken to change it.
  bool conserves_spins() const { return conserves_spins_; }

  RowTerms row_terms() const;
  PackedRowTables packed_tables() const;
  // A number no other Hamiltonian made in this process has (a copy keeps it: the same terms), so
  // that tables made from a Hamiltonian can be kept for its next evaluation.
  std::uint64_t id() const { return id_; }
  std::uint32_t num_groups() const { return static_cast<std::uint32_t>(flips_.size()); }

 private:
  // The weight tables of PackedRowTables.
  void make_packed_tables();

  PauliSum sum_;
  std::int64_t max_qubit_ = -1;
  std::vector<std::uint64_t> flips_;
  std::vector<std::uint32_t> real_begin_;
  std::vector<std::uint32_t> imag_begin_;
  std::vector<std::uint64_t> phase_masks_;
  std::vector<double> coefficients_;
  bool conserves_spins_ = true;
  std::uint64_t id_ = 0;
  std::vector<std::uint64_t> flip_up_;
  std::vector<std::uint64_t> flip_down_;
  std::vector<std::uint64_t> outside_;
  std::vector<std::uint32_t> table_begin_;
  std::vector<double> table_re_;
  std::vector<double> table_im_;
};

}  // namespace zelt::variational
