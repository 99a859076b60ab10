"""zelt_vqe.ground_energy and zelt_interop.ground_energy's sector argument against numpy's dense
eigensolver, over the whole space and restricted to a particle-number sector."""

import numpy as np
import openfermion
import pytest

import zelt_interop
import zelt_vqe

import vqe_reference as ref


def molecule_case(name):
    terms, n, ne, fci, _ = ref.molecule(name)
    return terms, n, ne, fci


def random_case(n, ne, seed):
    terms = ref.random_number_conserving_terms(n, seed)
    return terms, n, ne, None


CASES = {
    "H2": lambda: molecule_case("H2"),
    "LiH": lambda: molecule_case("LiH"),
    "random-6q-2e": lambda: random_case(6, 2, 1),
    "random-6q-3e": lambda: random_case(6, 3, 2),
    "random-8q-5e": lambda: random_case(8, 5, 3),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_sector_ground_energy_matches_dense_eigh_of_the_sector(case):
    terms, n, ne, fci = CASES[case]()
    expected = ref.dense_ground_energy(terms, n, ne)
    if fci is not None:
        assert expected == pytest.approx(fci, abs=1e-9)  # the reference itself
    assert zelt_vqe.ground_energy(terms, n, ne) == pytest.approx(expected, abs=1e-9)
    assert zelt_vqe.ground_energy(zelt_vqe.Hamiltonian(terms), n, num_electrons=ne) == \
        pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("case", ["H2", "random-6q-2e", "random-8q-5e"])
def test_ground_energy_without_sector_is_the_lowest_over_all_states(case):
    terms, n, _, _ = CASES[case]()
    expected = ref.dense_ground_energy(terms, n)
    assert zelt_vqe.ground_energy(terms, n) == pytest.approx(expected, abs=1e-9)
    assert zelt_vqe.ground_energy(terms, n, None) == pytest.approx(expected, abs=1e-9)


def test_sector_matters_when_the_lowest_state_has_another_particle_number():
    # sum_q Z_q is lowest with every qubit set; a hopping term keeps the 2-electron sector's
    # lowest energy apart from the global one.
    n = 4
    terms = [(1.0, f"Z{q}") for q in range(n)] + [(0.3, "X0 X1"), (0.3, "Y0 Y1"),
                                                    (0.2, "X1 Z2 X3"), (0.2, "Y1 Z2 Y3")]
    full = ref.dense_ground_energy(terms, n)
    sector = ref.dense_ground_energy(terms, n, 2)
    assert sector - full > 1.0
    assert zelt_vqe.ground_energy(terms, n, 2) == pytest.approx(sector, abs=1e-10)
    assert zelt_vqe.ground_energy(terms, n) == pytest.approx(full, abs=1e-10)


@pytest.mark.parametrize("ne", [0, 4])
def test_sector_of_a_single_basis_state(ne):
    # No electrons, or every qubit occupied: one basis state, whose energy is the diagonal entry.
    terms = ref.random_number_conserving_terms(4, 7)
    assert zelt_vqe.ground_energy(terms, 4, ne) == pytest.approx(
        ref.dense_ground_energy(terms, 4, ne), abs=1e-10)


def test_interop_ground_energy_gains_the_sector():
    terms, n, ne, fci, _ = ref.molecule("H2")
    op = openfermion.QubitOperator()
    for c, t in terms:
        op += openfermion.QubitOperator(t, c)
    assert zelt_interop.ground_energy(op, num_electrons=ne) == pytest.approx(fci, abs=1e-9)
    assert zelt_interop.ground_energy(op, num_qubits=n, num_electrons=ne) == pytest.approx(
        fci, abs=1e-9)
    assert zelt_interop.ground_energy(op) == pytest.approx(ref.dense_ground_energy(terms, n),
                                                           abs=1e-9)


@pytest.mark.parametrize("terms, n, ne", [
    pytest.param([(1.0, "Z0"), (-1.0, "Z0")], 10, 5, id="cancelling-dense-sector"),
    pytest.param([(1.0, "Z0 Z3"), (-1.0, "Z3 Z0")], 12, 6, id="cancelling-krylov-sector"),
    pytest.param([(0.0, "Z0")], 10, None, id="zero-coefficient-whole-space"),
    pytest.param([(0.5, "X0 X1"), (0.0, "Y2"), (-0.5, "X0 X1")], 9, None, id="cancelling-flips"),
    pytest.param([], 9, 4, id="empty"),
])
def test_operator_that_is_zero_on_the_sector_has_ground_energy_zero(terms, n, ne):
    # Sectors of more than 256 states go to the Krylov solver, which has nowhere to start from.
    assert zelt_vqe.ground_energy(terms, n, ne) == 0.0


def _pairing(n):
    """a_0^dagger a_1^dagger + h.c. under Jordan-Wigner: changes the particle number by two."""
    op = openfermion.FermionOperator("0^ 1^", 0.4) + openfermion.FermionOperator("1 0", 0.4)
    return ref.qubit_operator_terms(openfermion.jordan_wigner(op))


NUMBER_CHANGING = [
    pytest.param([(1.0, "X0")], 4, 2, "0", id="one-flip"),
    pytest.param([(0.5, "Z0")] + _pairing(4), 4, 2, "0, 1", id="pairing"),
    pytest.param([(0.5, "X0 X1"), (-0.5, "Y0 Y1")], 4, 1, "0, 1", id="xx-minus-yy"),
    pytest.param([(1.0, "X0 X1 X2 X3")], 4, 2, "0, 1, 2, 3", id="four-flips"),
    pytest.param([(0.5, "X1 Z2 X3"), (0.5, "Y1 Z2 Y3"), (1e-9, "X1 Z2 X3")], 6, 3, "1, 3",
                 id="hopping-pair-off-by-1e-9"),
    pytest.param([(0.7, "X0 X1"), (0.7, "Y0 Y1"), (0.1, "Z2 X5")], 6, 3, "5", id="flip-beside-z"),
]


@pytest.mark.parametrize("terms, n, ne, qubits", NUMBER_CHANGING)
def test_sector_ground_energy_refuses_a_hamiltonian_that_changes_the_particle_number(terms, n, ne,
                                                                                     qubits):
    with pytest.raises(ValueError, match=f"particle number.*qubits {qubits} change"):
        zelt_vqe.ground_energy(terms, n, ne)
    # Without the sector the lowest eigenvalue is well defined.
    assert zelt_vqe.ground_energy(terms, n) == pytest.approx(ref.dense_ground_energy(terms, n),
                                                             abs=1e-10)


def _commutes_with_the_number_operator(terms, n):
    matrix = ref.operator_sparse(terms, n).toarray()
    number = np.diag([bin(b).count("1") for b in range(1 << n)]).astype(complex)
    return np.abs(matrix @ number - number @ matrix).max() < 1e-12


def _random_hermitian_strings(n, seed):
    """A few random Pauli strings, some beside their copy with X and Y swapped and the same or the
    opposite coefficient: XX + YY and XY - YX keep the number, XX - YY and XY + YX do not."""
    rng = np.random.default_rng(seed)
    terms = []
    for _ in range(rng.integers(1, 4)):
        letters = ["IXYZ"[rng.integers(4)] for _ in range(n)]
        coefficient = float(rng.choice([-1.0, 0.5, 1.0]))
        terms.append((coefficient, " ".join(f"{p}{q}" for q, p in enumerate(letters))))
        if rng.integers(2):
            swapped = [{"X": "Y", "Y": "X"}.get(p, p) for p in letters]
            terms.append((coefficient * float(rng.choice([-1.0, 1.0])),
                          " ".join(f"{p}{q}" for q, p in enumerate(swapped))))
    return terms


@pytest.mark.parametrize("case", [f"random-strings-{seed}" for seed in range(40)] + [
    "random-conserving-6", "random-conserving-8", "conserving-plus-pairing", "LiH"])
def test_number_check_agrees_with_the_commutator_with_the_number_operator(case):
    if case.startswith("random-strings-"):
        n, terms = 4, _random_hermitian_strings(4, int(case.rsplit("-", 1)[1]))
    elif case == "LiH":
        terms, n, _, _, _ = ref.molecule("LiH")
    elif case == "conserving-plus-pairing":
        n = 6
        terms = ref.random_number_conserving_terms(n, 4) + _pairing(n)
    else:
        n = int(case.rsplit("-", 1)[1])
        terms = ref.random_number_conserving_terms(n, n)
    keeps = _commutes_with_the_number_operator(terms, n)
    ne = n // 2
    if keeps:
        assert zelt_vqe.ground_energy(terms, n, ne) == pytest.approx(
            ref.dense_ground_energy(terms, n, ne), abs=1e-9)
    else:
        with pytest.raises(ValueError, match="particle number"):
            zelt_vqe.ground_energy(terms, n, ne)


def test_interop_ground_energy_of_a_zero_or_number_changing_operator():
    assert zelt_interop.ground_energy(openfermion.QubitOperator(), num_qubits=10) == 0.0
    zero = openfermion.QubitOperator("X0 Z1", 0.0) + openfermion.QubitOperator("Z5", 0.0)
    assert zelt_interop.ground_energy(zero, num_qubits=9, num_electrons=4) == 0.0
    with pytest.raises(ValueError, match="particle number"):
        zelt_interop.ground_energy(openfermion.QubitOperator("X0 X1", 1.0), num_electrons=1)


@pytest.mark.parametrize("name", ["H2", "LiH"])
def test_a_spin_sector_of_a_spin_free_molecule_holds_its_ground_energy(name):
    # Every multiplet of a Hamiltonian without spin terms has a member with as many spin-up as
    # spin-down electrons: that sector alone gives the number sector's lowest eigenvalue.
    terms, n, ne, fci, _ = ref.molecule(name)
    half = (ne // 2, ne - ne // 2)
    assert zelt_vqe.ground_energy(terms, n, half) == pytest.approx(
        zelt_vqe.ground_energy(terms, n, ne), abs=1e-10)
    assert zelt_vqe.ground_energy(terms, n, list(half)) == pytest.approx(fci, abs=1e-8)


def test_a_spin_sector_above_the_lowest_is_the_dense_reference_of_its_rows():
    # LiH with three spin-up electrons and one spin-down: a triplet's member, above the singlet.
    terms, n, ne, _, _ = ref.molecule("LiH")
    rows = [r for r in range(2**n)
            if bin(r & 0x555).count("1") == 3 and bin(r & 0xAAA).count("1") == 1]
    h = ref.molecule_matrix("LiH")[np.ix_(rows, rows)].toarray()
    assert zelt_vqe.ground_energy(terms, n, (3, 1)) == pytest.approx(
        np.linalg.eigvalsh(h)[0], abs=1e-9)
    assert zelt_vqe.ground_energy(terms, n, (3, 1)) > zelt_vqe.ground_energy(terms, n, 4)


@pytest.mark.parametrize("terms, spins, match", [
    ([(1.0, "Z0 Z1")], (1, 2, 3), "pair"),
    ([(1.0, "Z0 Z1")], (-1, 1), ">= 0"),
    ([(1.0, "Z0 Z1")], (3, 0), "do not fit"),
    # A spin flip, a†0 a1 + h.c. (Jordan-Wigner): keeps the electron count, not the spins.
    ([(0.5, "X0 X1"), (0.5, "Y0 Y1")], (1, 0), "spin-up and the spin-down"),
])
def test_a_spin_sector_that_cannot_be_solved_is_refused(terms, spins, match):
    with pytest.raises(ValueError, match=match):
        zelt_vqe.ground_energy(terms, 4, spins)
