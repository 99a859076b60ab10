"""zelt_vqe.ground_energy and zelt_interop.ground_energy's sector argument against numpy's dense
eigensolver, over the whole space and restricted to a particle-number sector."""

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
