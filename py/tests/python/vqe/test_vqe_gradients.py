"""Exact gradients: Ansatz.energy_and_gradient against central finite differences of energy(),
and zelt_vqe.pool_gradients against the dense commutator i<psi|[G, H]|psi>."""

import numpy as np
import pytest
import scipy.optimize

import zelt_vqe

import vqe_reference as ref

FD_STEP = 1e-5


def central_differences(ansatz, hamiltonian, theta):
    theta = np.asarray(theta, dtype=float)
    out = np.empty(len(theta))
    for k in range(len(theta)):
        up, down = theta.copy(), theta.copy()
        up[k] += FD_STEP
        down[k] -= FD_STEP
        out[k] = (ansatz.energy(hamiltonian, up) - ansatz.energy(hamiltonian, down)) / (2 * FD_STEP)
    return out


def molecule_case(name, scale, seed):
    terms, n, ne, *_ = ref.molecule(name)
    generators = [g for _, g in ref.expected_pool("fermionic", n, ne)]
    theta = np.random.default_rng(seed).uniform(-scale, scale, size=len(generators))
    return n, 2**ne - 1, generators, zelt_vqe.Hamiltonian(terms), theta


def mixed_case(n, seed):
    # Every kind of generator, one of them twice in a row (two gates with the same generator).
    hf, generators, theta = ref.random_ansatz(n, seed=seed, gates=13)
    generators.append(generators[-1])
    theta = np.append(theta, -0.4)
    return n, hf, generators, ref.random_pauli_terms(n, 30, seed=seed + 100), theta


GRADIENT_CASES = {
    "H2-fermionic": lambda: molecule_case("H2", 1.5, 1),
    "LiH-fermionic": lambda: molecule_case("LiH", 0.1, 2),
    "random-7q-every-kind": lambda: mixed_case(7, 3),
    "random-10q-every-kind": lambda: mixed_case(10, 4),
}


@pytest.mark.parametrize("case", sorted(GRADIENT_CASES))
def test_gradient_matches_central_differences_and_energy_bits(case):
    n, hf, generators, hamiltonian, theta = GRADIENT_CASES[case]()
    ansatz = zelt_vqe.Ansatz(n, hf, generators)
    energy, gradient = ansatz.energy_and_gradient(hamiltonian, theta)
    assert isinstance(energy, float)
    assert isinstance(gradient, np.ndarray)
    assert gradient.dtype == np.float64 and gradient.shape == (len(generators),)
    # The energy returned with the gradient is the very double energy() returns.
    assert energy == ansatz.energy(hamiltonian, theta)
    np.testing.assert_allclose(gradient, central_differences(ansatz, hamiltonian, theta),
                               atol=1e-7, rtol=0)


def test_gradient_at_the_hartree_fock_state_vanishes_for_singles():
    # Brillouin: at the Hartree-Fock state of canonical orbitals, single excitations have zero
    # gradient; the double of H2 does not.
    n, hf, generators, hamiltonian, _ = molecule_case("H2", 0, 0)
    _, gradient = zelt_vqe.Ansatz(n, hf, generators).energy_and_gradient(hamiltonian, [0, 0, 0])
    np.testing.assert_allclose(gradient[:2], 0, atol=1e-12)
    assert abs(gradient[2]) > 0.1


def test_minimize_with_exact_gradient_reaches_the_full_ci_energy_of_h2():
    terms, n, ne, fci, _ = ref.molecule("H2")
    ansatz = zelt_vqe.Ansatz(n, 3, [g for _, g in ref.expected_pool("fermionic", n, ne)])
    result = scipy.optimize.minimize(lambda x: ansatz.energy_and_gradient(terms, x), np.zeros(3),
                                     jac=True, method="L-BFGS-B")
    assert result.success
    assert result.fun == pytest.approx(fci, abs=1e-7)


# --- Pool gradients ----------------------------------------------------------------------------

def every_kind_of_pool(n, ne):
    fermionic = [g for _, g in ref.expected_pool("fermionic", n, ne)]
    excitation = [g for _, g in ref.expected_pool("qubit-excitation", n, ne)]
    strings = sorted({ref.canonical(t) for g in excitation for _, t in g})
    return fermionic + excitation + [[(1.0, s)] for s in strings]


def pool_case_molecule(name, ansatz_size, seed):
    terms, n, ne, *_ = ref.molecule(name)
    pool = every_kind_of_pool(n, ne)
    rng = np.random.default_rng(seed)
    chosen = [pool[k] for k in rng.choice(len(pool), size=ansatz_size, replace=False)]
    theta = rng.uniform(-0.3, 0.3, size=ansatz_size)
    return n, 2**ne - 1, chosen, terms, theta, pool, ref.molecule_matrix(name)


def pool_case_random(n, seed):
    hf, generators, theta = ref.random_ansatz(n, seed=seed, gates=10)
    _, pool, _ = ref.random_ansatz(n, seed=seed + 1, gates=22)
    terms = ref.random_pauli_terms(n, 25, seed=seed + 2)
    return n, hf, generators, terms, theta, pool, ref.operator_sparse(terms, n)


POOL_CASES = {
    "H2-hartree-fock": lambda: pool_case_molecule("H2", 0, 1),
    "H2-random-ansatz": lambda: pool_case_molecule("H2", 3, 2),
    "LiH-random-ansatz": lambda: pool_case_molecule("LiH", 5, 3),
    "random-8q-every-kind": lambda: pool_case_random(8, 4),
}


@pytest.mark.parametrize("case", sorted(POOL_CASES))
def test_pool_gradients_match_dense_commutator(case):
    n, hf, generators, terms, theta, pool, h_matrix = POOL_CASES[case]()
    ansatz = zelt_vqe.Ansatz(n, hf, generators)
    gradients = zelt_vqe.pool_gradients(zelt_vqe.Hamiltonian(terms), ansatz, theta, pool)
    assert isinstance(gradients, np.ndarray) and gradients.shape == (len(pool),)
    psi = ref.ansatz_state(n, hf, generators, theta)
    expected = [ref.commutator_gradient(h_matrix, ref.operator_sparse(g, n), psi) for g in pool]
    np.testing.assert_allclose(gradients, expected, atol=1e-10, rtol=0)


def test_pool_gradient_is_the_derivative_of_the_appended_gate():
    n, hf, generators, terms, theta, pool, _ = pool_case_random(6, 9)
    ansatz = zelt_vqe.Ansatz(n, hf, generators)
    gradients = zelt_vqe.pool_gradients(terms, ansatz, theta, pool[:5])
    for k, generator in enumerate(pool[:5]):
        longer = zelt_vqe.Ansatz(n, hf, generators + [generator])
        up = longer.energy(terms, np.append(theta, FD_STEP))
        down = longer.energy(terms, np.append(theta, -FD_STEP))
        assert gradients[k] == pytest.approx((up - down) / (2 * FD_STEP), abs=1e-7)
        # ... and the last entry of the longer ansatz's gradient at angle 0.
        _, full = longer.energy_and_gradient(terms, np.append(theta, 0.0))
        assert gradients[k] == pytest.approx(full[-1], abs=1e-11)


def test_pool_gradients_of_an_empty_generator_list():
    terms, n, ne, *_ = ref.molecule("H2")
    ansatz = zelt_vqe.Ansatz(n, 3, [])
    assert zelt_vqe.pool_gradients(terms, ansatz, [], []).shape == (0,)
