"""Shared helpers for the zelt Python tests: dense reference energies and quick start-energy runs."""

import functools
import re

import numpy as np
import pytest

import zelt

# The Hadamard amplitude factor used by the simulator: 1 / sqrt(2) as a 64-bit float, one ulp low.
HADAMARD_K = 0.7071067811865475

H2_TERMS = [
    ("", -1.052373245772859),
    ("Z0", 0.39793742484318045),
    ("Z1", -0.39793742484318045),
    ("Z0 Z1", -0.01128010425623538),
    ("X0 X1", 0.18093119978423156),
    ("Y0 Y1", 0.18093119978423156),
]

LIH_TERMS = [
    ("", -7.0),
    ("Z0", 0.1),
    ("Z1", 0.1),
    ("Z2", 0.2),
    ("Z3", 0.2),
    ("X0 X1 Y2 Y3", 0.05),
    ("Y0 Y1 X2 X3", 0.05),
    ("Z0 Z1", -0.1),
    ("Z2 Z3", -0.1),
]

_PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}


def parse_factors(ops):
    """Reference reading of a plain ASCII Pauli string such as "Z0 X1" into (qubit, letter) pairs."""
    return [(int(tok[1:]), tok[0]) for tok in ops.split()]


def dense_operator(terms, n):
    """Dense matrix of sum(coefficient * string) on n qubits; qubit 0 is the least significant bit."""
    dim = 2**n
    total = np.zeros((dim, dim), dtype=complex)
    for factors, coefficient in terms:
        if isinstance(factors, str):
            factors = parse_factors(factors)
        per_qubit = [_PAULI["I"]] * n
        for qubit, letter in factors:
            per_qubit[qubit] = per_qubit[qubit] @ _PAULI[letter]
        full = np.ones((1, 1), dtype=complex)
        for matrix in reversed(per_qubit):  # the highest qubit is the leftmost factor
            full = np.kron(full, matrix)
        total += coefficient * full
    return total


def basis_vector(n, index):
    psi = np.zeros(2**n, dtype=complex)
    psi[index] = 1.0
    return psi


def hadamard_vector(n):
    return np.full(2**n, HADAMARD_K**n, dtype=complex)


def expectation(operator, n, hf_state_idx=None):
    """<psi|operator|psi> for the basis state hf_state_idx, or the Hadamard start when None."""
    psi = hadamard_vector(n) if hf_state_idx is None else basis_vector(n, hf_state_idx)
    return float(np.real(np.vdot(psi, operator @ psi)))


def reference_energy(terms, n, hf_state_idx=None):
    return expectation(dense_operator(terms, n), n, hf_state_idx)


def build_sum(terms):
    ps = zelt.PauliSum()
    for ops, coefficient in terms:
        ps.add_term(coefficient, ops)
    return ps


def start_energy(num_qubits, hamiltonian, hf_state_idx=None):
    """Energy of the start circuit: with no iterations the final energy is the start energy."""
    result = zelt.QuantumBrask(num_qubits).run(hamiltonian, 0.0, 0, hf_state_idx)
    return result["final_energy"]


@functools.lru_cache(maxsize=None)
def _internal_error_type():
    try:
        zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), 0.0, 1, hf_state_idx=4)
    except BaseException as exc:  # noqa: B036 - the type deliberately does not derive from Exception
        return type(exc)
    raise AssertionError("an out-of-range hf_state_idx did not raise")


@pytest.fixture
def internal_error():
    """The dedicated exception type of internal errors (not exported by the module)."""
    return _internal_error_type()


def stable_id(value):
    """A parametrised case's name: the value's repr without the object addresses it may hold, so
    that every run (and every pytest-xdist worker) names the cases alike."""
    return re.sub(r" at 0x[0-9a-f]+", "", repr(value))


# Argument stand-ins: an object converted through __index__, and one whose __float__ raises.
class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingFloat:
    def __float__(self):
        raise ZeroDivisionError("no float today")
