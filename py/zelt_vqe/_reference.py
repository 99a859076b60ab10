"""Exact reference energies: the lowest eigenvalue of a Hamiltonian, over all basis states or over
those with a given number of set bits (a particle-number sector)."""

from __future__ import annotations

import numpy as np

from . import _engine
from ._checks import count, qubit_count
from ._operators import compile_for

# The largest register ground_energy takes (its sector's rows are listed over all 2**n states).
REFERENCE_MAX_QUBITS = 40

# Sectors up to this size are solved densely (the matrix is made column by column with the
# engine's rows); larger ones by a Krylov eigensolver on the engine's H application.
DENSE_LIMIT = 256


def sector_rows(num_qubits, num_electrons=None):
    """The basis states of the sector, ascending, as a uint64 array."""
    rows = np.arange(1 << num_qubits, dtype=np.uint64)
    if num_electrons is None:
        return rows
    bits = np.zeros(rows.shape, dtype=np.int64)
    for q in range(num_qubits):
        bits += ((rows >> np.uint64(q)) & np.uint64(1)).astype(np.int64)
    return rows[bits == num_electrons]


def _is_real(h):
    """Whether every term's matrix elements are real: an even number of Y factors."""
    return all(text.count("Y") % 2 == 0 for _, text in h.terms())


def ground_energy(hamiltonian, num_qubits, num_electrons=None):
    """The lowest eigenvalue of ``hamiltonian`` on ``num_qubits`` qubits; with ``num_electrons``,
    over the basis states with exactly that many bits set (for a Jordan-Wigner Hamiltonian, the
    states of that many electrons). Dense up to 256 states, scipy's ``eigsh`` above, whose
    matrix-vector product applies H to the sector's rows only: 20 qubits in a 14-electron sector
    need two states of 2**20 amplitudes, not a matrix."""
    import scipy.sparse.linalg

    num_qubits = count(num_qubits, "num_qubits")
    if num_electrons is not None:
        num_electrons = count(num_electrons, "num_electrons")
    num_qubits = qubit_count(num_qubits, REFERENCE_MAX_QUBITS)
    if num_electrons is not None:
        if num_electrons < 0 or num_electrons > num_qubits:
            raise ValueError(f"num_electrons must be between 0 and num_qubits ({num_qubits}), "
                             f"got {num_electrons}")
    h = compile_for(hamiltonian, num_qubits)
    rows = sector_rows(num_qubits, num_electrons)
    dim = rows.shape[0]
    full = np.zeros(1 << num_qubits, dtype=np.complex128)
    real = _is_real(h)

    def apply(v):
        full[rows] = v
        out = _engine.hamiltonian_rows(h, full, rows)
        full[rows] = 0
        return out.real if real else out

    if dim <= DENSE_LIMIT:
        matrix = np.empty((dim, dim), dtype=np.float64 if real else np.complex128)
        unit = np.zeros(dim)
        for k in range(dim):
            unit[k] = 1.0
            matrix[:, k] = apply(unit)
            unit[k] = 0.0
        return float(np.linalg.eigvalsh(matrix)[0])
    operator = scipy.sparse.linalg.LinearOperator(
        (dim, dim), matvec=apply, dtype=np.float64 if real else np.complex128)
    # A fixed start vector, so that the result is the same on every run.
    v0 = np.random.default_rng(0).standard_normal(dim)
    value = scipy.sparse.linalg.eigsh(operator, k=1, which="SA", v0=v0, tol=1e-12,
                                      return_eigenvectors=False)
    return float(value[0])
