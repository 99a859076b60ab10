#pragma once

// A dense-matrix model of the simulator for tests. Everything here works on plain
// std::complex<double> vectors with qubit q = bit q of a basis index (qubit 0 least significant),
// and is written from the textbook gate and Pauli matrices, independently of the kernels and of
// the energy evaluation. It is meant for small registers (up to about 10 qubits).

#include <complex>
#include <cstdint>
#include <vector>

#include "zelt/core/circuit/gate_type.hpp"
#include "zelt/core/observable/pauli_sum.hpp"
#include "zelt/core/state/brask_state.hpp"

namespace zelt::testing {

using cplx = std::complex<double>;
using DenseVector = std::vector<cplx>;
// A square matrix in row-major order: element (r, c) at r * dim + c.
using DenseMatrix = std::vector<cplx>;

// The amplitudes of a state, in index order.
DenseVector to_dense(const BraskState& state);

// A state of num_qubits qubits holding exactly the given amplitudes (psi.size() == 2^num_qubits).
BraskState from_dense(const DenseVector& psi, std::uint64_t num_qubits);

// The 2x2 matrix (row-major) of a one-qubit kind, or the 4x4 matrix of a two-qubit kind in the
// basis |b1 b0> with b0 the bit of qubits[0] (index = b0 + 2 b1). Rotation angles are taken from
// `angle`. I is the 2x2 identity.
DenseMatrix small_gate_matrix(const GateType& gate, double angle);

// Whether the kind acts on two qubits (CX, CZ, SWAP).
bool is_two_qubit(const GateType& gate);

// The full 2^n x 2^n matrix of the gate on the given qubits (rotation angle = params[0] when
// params is non-empty, else gate.angle). A two-qubit kind with both qubits equal is the identity.
// Throws std::invalid_argument for a missing qubit entry or a qubit outside the register (I
// excepted, which needs neither).
DenseMatrix gate_full_matrix(std::uint64_t num_qubits, const GateType& gate,
                             const std::vector<std::uint64_t>& qubits,
                             const std::vector<double>& params);

// psi after the gate, computed as the full matrix times psi.
DenseVector gate_matrix_apply(const DenseVector& psi, std::uint64_t num_qubits,
                              const GateType& gate, const std::vector<std::uint64_t>& qubits,
                              const std::vector<double>& params);

// The same result as gate_matrix_apply, computed in O(2^n) by applying the small gate matrix to
// each pair (or quadruple) of amplitudes that it mixes; for registers too large for a full matrix.
DenseVector gate_local_apply(const DenseVector& psi, std::uint64_t num_qubits, const GateType& gate,
                             const std::vector<std::uint64_t>& qubits,
                             const std::vector<double>& params);

// M psi for a square row-major matrix.
DenseVector mat_vec(const DenseMatrix& m, const DenseVector& psi);

// The Kronecker product a (x) b of two square row-major matrices.
DenseMatrix kron(const DenseMatrix& a, std::uint64_t dim_a, const DenseMatrix& b,
                 std::uint64_t dim_b);

// The 2x2 matrix of a Pauli operator.
DenseMatrix pauli_matrix(Pauli p);

// The dense matrix of one term without its coefficient: P_{n-1} (x) ... (x) P_0, where P_q is the
// product F_1 F_2 ... of the term's factors on qubit q in factor order, the identity if none. A
// factor on a qubit at or above num_qubits: X or Y throws std::out_of_range, I or Z is ignored.
DenseMatrix dense_term_matrix(const PauliTerm& term, std::uint64_t num_qubits);

// P_t psi (without the coefficient) in O(2^n), the factors applied one at a time as one-qubit
// operators; for a term on distinct qubits equal to mat_vec(dense_term_matrix(term, n), psi).
// Out-of-register factors as in dense_term_matrix.
DenseVector pauli_term_apply(const PauliTerm& term, const DenseVector& psi,
                             std::uint64_t num_qubits);

// sum_t coefficient_t * P_t as a dense matrix (2^n x 2^n, row-major).
DenseMatrix dense_pauli_matrix(const PauliSum& sum, std::uint64_t num_qubits);

// Re <psi|H|psi>, not divided by the norm: sum_t coefficient_t Re <psi|P_t|psi>, with P_t psi from
// the Kronecker-product matrix for up to 10 qubits and from pauli_term_apply beyond.
double dense_energy(const PauliSum& sum, const DenseVector& psi, std::uint64_t num_qubits);

// The eigenvalues of the Hermitian matrix H of the sum, ascending (Jacobi on the real symmetric
// embedding [[A, -B], [B, A]] of H = A + iB, each eigenvalue of H counted once).
std::vector<double> eigenvalues(const PauliSum& sum, std::uint64_t num_qubits);

// The smallest eigenvalue of the sum's Hermitian matrix.
double ground_energy(const PauliSum& sum, std::uint64_t num_qubits);

// A normalised pseudo-random state of num_qubits qubits; the same seed gives the same bits.
DenseVector random_state(std::uint64_t num_qubits, std::uint64_t seed);

// The Shannon entropy in bits of |psi_i|^2, with shares of probabilities <= 1e-12 dropped.
double dense_entropy(const DenseVector& psi);

// max_i |a_i - b_i| (the vectors must have equal length).
double max_abs_diff(const DenseVector& a, const DenseVector& b);

// Whether two states hold the same bits in every amplitude part.
bool bit_equal(const BraskState& a, const BraskState& b);

}  // namespace zelt::testing
