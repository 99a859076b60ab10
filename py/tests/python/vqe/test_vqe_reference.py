"""The references the zelt_vqe tests compare against, checked on their own: Pauli matrices by
two constructions, excitation generators against OpenFermion's own sparse matrices, molecule
energies against the values the data files record, and Qiskit's qubit order."""

import numpy as np
import openfermion
import pytest
import scipy.linalg

import vqe_reference as ref


@pytest.mark.parametrize("text", ["", "X0", "Y1", "Z2", "X0 Y2 Z3", "Y0 Y1 Y2", "Z3 X1"])
def test_bit_construction_of_pauli_strings_equals_kronecker_products(text):
    np.testing.assert_allclose(ref.pauli_sparse(text, 4).toarray(), ref.pauli_kron(text, 4))


def openfermion_matrix(fermion_operator, n):
    """OpenFermion's sparse matrix (qubit 0 most significant) re-indexed to qubit 0 least."""
    matrix = openfermion.get_sparse_operator(fermion_operator, n).toarray()
    perm = [int(format(b, f"0{n}b")[::-1], 2) for b in range(2**n)]
    return matrix[np.ix_(perm, perm)]


@pytest.mark.parametrize("occupied, virtual", [((0,), (2,)), ((3,), (0,)), ((0, 1), (2, 3)),
                                               ((0, 3), (4, 5)), ((1, 2), (3, 5))])
def test_fermionic_generators_are_the_excitation_operators(occupied, virtual):
    n = 6
    t = openfermion.FermionOperator(tuple((p, 1) for p in virtual)
                                    + tuple((p, 0) for p in reversed(occupied)))
    expected = openfermion_matrix(1j * (t - openfermion.hermitian_conjugated(t)), n)
    generator = ref.fermionic_generator(occupied, virtual)
    g = ref.operator_dense(generator, n)
    np.testing.assert_allclose(g, expected, atol=1e-14)
    texts = [t for _, t in generator]
    assert all(ref.commute(a, b) for a in texts for b in texts)
    # exp(-i theta G) keeps the particle number.
    number = ref.operator_dense([(0.5 * n, "")] + [(-0.5, f"Z{q}") for q in range(n)], n)
    u = scipy.linalg.expm(-0.8j * g)
    np.testing.assert_allclose(u @ number, number @ u, atol=1e-12)


def test_qubit_excitation_moves_one_bit_without_sign():
    # exp(theta (T - T†)) with T = |1><0|_2 |0><1|_0: |001> -> cos|001> + sin|100>, any bits between.
    generator = ref.qubit_excitation_generator((0,), (2,))
    for between in (0, 1):
        start = 1 | between << 1
        psi = ref.ansatz_state(3, start, [generator], [0.3])
        expected = ref.basis_vector(3, start) * np.cos(0.3) + ref.basis_vector(3, start ^ 0b101) * np.sin(0.3)
        np.testing.assert_allclose(psi, expected, atol=1e-14)


@pytest.mark.parametrize("name", ["H2", "LiH"])
def test_molecule_references_match_the_recorded_energies(name):
    terms, n, ne, fci, hf = ref.molecule(name)
    assert ref.expectation(ref.molecule_matrix(name), ref.basis_vector(n, 2**ne - 1)) == \
        pytest.approx(hf, abs=1e-9)
    assert ref.dense_ground_energy(terms, n, ne) == pytest.approx(fci, abs=1e-9)


def test_qiskit_reads_qubit_zero_as_the_lowest_bit():
    text = 'OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[3] q;\nx q[0];\nx q[2];\n'
    np.testing.assert_allclose(ref.qiskit_state(text), ref.basis_vector(3, 0b101))
