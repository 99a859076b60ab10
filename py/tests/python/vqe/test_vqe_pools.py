"""zelt_vqe.pool: its sizes, labels and order, fermionic generators equal to OpenFermion's
Jordan-Wigner transform of i(T - T†), qubit excitations without Z strings, and the qubit pool's
distinct Pauli strings."""

import itertools

import numpy as np
import pytest

import zelt_vqe

import vqe_reference as ref

SIZES = [(2, 1), (4, 0), (4, 2), (4, 4), (6, 2), (6, 3), (8, 4), (12, 4)]


@pytest.mark.parametrize("num_qubits, num_electrons, count", [
    # 0->2, 1->3 and 0,1->2,3.
    (4, 2, 3),
    # 0->2, 0->4, 1->3, 1->5, and 0,1 -> (2,3) (2,5) (3,4) (4,5).
    (6, 2, 8),
    # LiH: 16 singles and 76 doubles.
    (12, 4, 92),
    # Nothing to excite: no virtual orbital of the same spin, no occupied or no virtual orbital.
    (2, 1, 0),
    (4, 0, 0),
    (4, 4, 0),
])
@pytest.mark.parametrize("kind", ["fermionic", "qubit-excitation"])
def test_pool_sizes(kind, num_qubits, num_electrons, count):
    assert len(zelt_vqe.pool(kind, num_qubits, num_electrons)) == count


@pytest.mark.parametrize("num_qubits, num_electrons", SIZES)
def test_fermionic_pool_is_jordan_wigner_of_the_excitations(num_qubits, num_electrons):
    pool = zelt_vqe.pool("fermionic", num_qubits, num_electrons)
    expected = ref.expected_pool("fermionic", num_qubits, num_electrons)
    # Labels in the stated order: singles (i, a) then doubles (i, j, a, b), lexicographic.
    assert [label for label, _ in pool] == [label for label, _ in expected]
    for (label, generator), (_, reference) in zip(pool, expected):
        assert ref.same_generator(generator, reference), (label, generator, reference)
        # Zero coefficients dropped and equal strings merged.
        texts = [ref.canonical(t) for _, t in generator]
        assert len(set(texts)) == len(texts) and all(c != 0 for c, _ in generator), label


@pytest.mark.parametrize("num_qubits, num_electrons", SIZES)
def test_qubit_excitation_pool_is_the_same_without_z_strings(num_qubits, num_electrons):
    pool = zelt_vqe.pool("qubit-excitation", num_qubits, num_electrons)
    fermionic = ref.expected_pool("fermionic", num_qubits, num_electrons)
    expected = ref.expected_pool("qubit-excitation", num_qubits, num_electrons)
    assert [label for label, _ in pool] == [label for label, _ in expected]
    assert [label for label, _ in pool] == [
        "qe " + label[2:] for label, _ in fermionic]
    for (label, generator), (_, reference), (_, with_z) in zip(pool, expected, fermionic):
        assert ref.same_generator(generator, reference), (label, generator, reference)
        # The same strings as the fermionic generator once the Z factors are struck out.
        stripped = {ref.canonical(" ".join(f"{l}{q}" for q, l in ref.factors(t) if l != "Z"))
                    for _, t in with_z}
        assert {ref.canonical(t) for _, t in generator} == stripped, label
        assert all(l in "XY" for _, t in generator for _, l in ref.factors(t)), label


@pytest.mark.parametrize("num_qubits, num_electrons", SIZES)
def test_qubit_pool_is_the_distinct_strings_of_the_qubit_excitations(num_qubits, num_electrons):
    pool = zelt_vqe.pool("qubit", num_qubits, num_electrons)
    expected, seen = [], set()
    for _, generator in zelt_vqe.pool("qubit-excitation", num_qubits, num_electrons):
        for _, text in generator:
            key = ref.canonical(text)
            if key not in seen:  # a string and its negative are the same key
                seen.add(key)
                expected.append(key)
    assert [ref.canonical(label) for label, _ in pool] == expected
    for label, generator in pool:
        assert len(generator) == 1
        coefficient, text = generator[0]
        assert coefficient == 1.0 and ref.canonical(text) == ref.canonical(label)


def test_small_qubit_pool_by_hand():
    # 4 qubits, 2 electrons: the singles give X0 Y2, Y0 X2, X1 Y3, Y1 X3; the double gives the
    # eight strings with an odd number of Y on qubits 0..3.
    labels = [ref.canonical(label) for label, _ in zelt_vqe.pool("qubit", 4, 2)]
    assert set(labels[:4]) == {"X0 Y2", "Y0 X2", "X1 Y3", "Y1 X3"}
    doubles = {" ".join(f"{l}{q}" for q, l in enumerate(word))
               for word in itertools.product("XY", repeat=4) if word.count("Y") % 2 == 1}
    assert set(labels[4:]) == doubles and len(labels) == 12


@pytest.mark.parametrize("kind", ["fermionic", "qubit-excitation"])
def test_pool_generators_conserve_particle_number_and_spin(kind):
    n = 8
    number = ref.operator_dense([(0.5 * n, "")] + [(-0.5, f"Z{q}") for q in range(n)], n)
    spin_z = ref.operator_dense([(-0.5 * (-1) ** q, f"Z{q}") for q in range(n)], n)
    for label, generator in zelt_vqe.pool(kind, n, 4):
        g = ref.operator_dense(generator, n)
        assert np.allclose(g, g.conj().T), label
        assert np.allclose(g @ number, number @ g), label
        assert np.allclose(g @ spin_z, spin_z @ g), label


def test_pool_excitation_moves_the_hartree_fock_state_forward():
    # exp(-i theta G) = exp(theta (T - T†)): for the double of H2 at theta = pi/2 the Hartree-Fock
    # state 0b0011 goes to +|0b1100> times the fermionic sign of a†_2 a†_3 a_1 a_0 (here +1).
    ((label, generator),) = [p for p in zelt_vqe.pool("fermionic", 4, 2) if "," in p[0]]
    assert label == "f 0,1->2,3"
    state = zelt_vqe.Ansatz(4, 3, [generator]).state([np.pi / 2])
    np.testing.assert_allclose(state, ref.basis_vector(4, 12), atol=1e-12)
