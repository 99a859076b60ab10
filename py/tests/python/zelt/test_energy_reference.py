"""Start energies of random Hamiltonians against dense numpy matrices."""

import numpy as np
import pytest

from conftest import build_sum, dense_operator, expectation, reference_energy, start_energy

LETTERS = "IXYZ"


def random_terms(rng, n, count):
    """Random Pauli strings on distinct qubits, factors in random order, identity terms included."""
    terms = []
    for _ in range(count):
        size = int(rng.integers(0, n + 1))
        qubits = rng.permutation(n)[:size]
        factors = [(int(q), LETTERS[int(rng.integers(0, 4))]) for q in qubits]
        terms.append((" ".join(f"{p}{q}" for q, p in factors), float(rng.uniform(-1.0, 1.0))))
    return terms


def _starts(rng, n):
    if n <= 4:
        return [None, *range(2**n)]
    return [None, 0, 2**n - 1, *(int(i) for i in rng.integers(0, 2**n, size=5))]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("n", range(1, 9))
def test_start_energy_matches_dense_expectation(n, seed):
    rng = np.random.default_rng(1000 * n + seed)
    terms = random_terms(rng, n, 12)
    ps = build_sum(terms)
    operator = dense_operator(terms, n)
    for hf in _starts(rng, n):
        expected = expectation(operator, n, hf)
        assert start_energy(n, ps, hf) == pytest.approx(expected, abs=1e-12), (terms, hf)


@pytest.mark.parametrize("n", [2, 3, 6])
def test_x_strings_on_the_hadamard_start(n):
    # Only I and X factors survive on the uniform state, each X string counting its full weight.
    rng = np.random.default_rng(n)
    terms = [
        (" ".join(f"X{q}" for q in range(n) if rng.integers(0, 2)), float(rng.uniform(-1, 1)))
        for _ in range(8)
    ]
    ps = build_sum(terms)
    expected = sum(c for _, c in terms)
    assert reference_energy(terms, n, None) == pytest.approx(expected, abs=1e-12)
    assert start_energy(n, ps, None) == pytest.approx(expected, abs=1e-12)
