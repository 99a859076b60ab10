"""Exact reference energies: the lowest eigenvalue of a Hamiltonian, over all basis states or over
those with a given number of set bits (a particle-number sector)."""

from __future__ import annotations

import math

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


# The Lanczos vectors scipy's eigsh keeps (its default for one eigenvalue) and the work vectors
# beside them (ARPACK's three, the start vector, the operator's input and output): every vector of
# the sector's size that a solve holds at once, admitted before the first is made.
_KRYLOV_VECTORS = 20
_WORK_VECTORS = 8


def _solver_bytes(dim):
    """Bytes of the vectors a solve over ``dim`` states holds (complex, the larger kind)."""
    if dim <= DENSE_LIMIT:
        return 16 * dim * (dim + _WORK_VECTORS)
    return 16 * dim * (_KRYLOV_VECTORS + _WORK_VECTORS)


def _lowest(apply, dim, real):
    """The lowest eigenvalue of the Hermitian operator ``apply`` on ``dim`` states: dense up to
    DENSE_LIMIT, scipy's eigsh above."""
    import scipy.sparse.linalg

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
    # An operator that is zero on the sector has 0 as its only eigenvalue, but leaves the Krylov
    # solver without a direction to start from (it raises). H v0 = 0 for a generic v0 means H = 0
    # on the sector.
    if not np.any(apply(v0)):
        return 0.0
    value = scipy.sparse.linalg.eigsh(operator, k=1, which="SA", v0=v0, tol=1e-12,
                                      return_eigenvectors=False)
    return float(value[0])


def _spin_sector_lowest(h, num_qubits, up, down, real):
    """The lowest eigenvalue of H on the packed sector of ``up`` spin-up and ``down`` spin-down
    electrons (H keeps both counts): vectors of the sector's size alone."""
    dim = _engine.spin_sector_size(num_qubits, up, down)
    # The tables and every vector of the solve, admitted together before any is made.
    operator = _engine.SectorHamiltonian(h, num_qubits, up, down, extra_bytes=_solver_bytes(dim))
    given = np.zeros(dim, dtype=np.complex128)
    out = np.zeros(dim, dtype=np.complex128)

    def apply(v):
        given[:] = v
        operator.apply(given, out)
        return out.real if real else out

    return _lowest(apply, dim, real)


def _is_real(h):
    """Whether every term's matrix elements are real: an even number of Y factors."""
    return all(text.count("Y") % 2 == 0 for _, text in h.terms())


def ground_energy(hamiltonian, num_qubits, num_electrons=None):
    """The lowest eigenvalue of ``hamiltonian`` on ``num_qubits`` qubits; with ``num_electrons``,
    over the basis states with exactly that many bits set (for a Jordan-Wigner Hamiltonian, the
    states of that many electrons). Dense up to 256 states, scipy's ``eigsh`` above, whose
    matrix-vector product applies H to the sector's rows only: 20 qubits in a 14-electron sector
    need two states of 2**20 amplitudes, not a matrix. With ``num_electrons`` the Hamiltonian
    must keep the particle number (``ValueError`` otherwise), so that the sector's lowest
    eigenvalue is one of the Hamiltonian's.

    When H keeps the spin-up and the spin-down electron counts (even and odd qubits' set bits,
    checked from its terms), the number sector splits into spin sectors, each solved on vectors
    of its own size in the packed layout of ``Ansatz``: N2 on 20 qubits with 14 electrons needs
    vectors of 14,400 entries. The memory of every vector is checked before the first is made
    (MemoryError with the sector's size).

    ``num_electrons`` may also be a pair ``(n_up, n_down)``, as PySCF writes it: the lowest
    eigenvalue in that spin sector alone, for a Hamiltonian that keeps both counts. For a molecule
    whose Hamiltonian has no spin terms every multiplet has a member with n_up - n_down equal to 0
    (or 1 for an odd electron count), so its ground energy is that sector's, at a fraction of the
    cost of every split (N2 in 14 orbitals: 4.0 M of the 13.1 M amplitudes)."""

    num_qubits = count(num_qubits, "num_qubits")
    spins = None
    if isinstance(num_electrons, (tuple, list)):
        if len(num_electrons) != 2:
            raise ValueError("num_electrons must be a count or a pair (n_up, n_down)")
        spins = (count(num_electrons[0], "n_up"), count(num_electrons[1], "n_down"))
        if min(spins) < 0:
            raise ValueError(f"the spin-up and spin-down counts must be >= 0, got {spins}")
        num_electrons = spins[0] + spins[1]
    elif num_electrons is not None:
        num_electrons = count(num_electrons, "num_electrons")
    num_qubits = qubit_count(num_qubits, REFERENCE_MAX_QUBITS)
    if num_electrons is not None:
        if num_electrons < 0 or num_electrons > num_qubits:
            raise ValueError(f"num_electrons must be between 0 and num_qubits ({num_qubits}), "
                             f"got {num_electrons}")
    h = compile_for(hamiltonian, num_qubits)
    if num_electrons is not None:
        flips = h.number_changing_flips()
        if flips is not None:
            qubits = ", ".join(str(q) for q in range(64) if flips >> q & 1)
            raise ValueError(
                "num_electrons needs a Hamiltonian that keeps the particle number, but its terms "
                f"that flip qubits {qubits} change it: the lowest eigenvalue in the sector would "
                "not be an eigenvalue of the Hamiltonian (leave num_electrons out for the lowest "
                "over all basis states)")
    real = _is_real(h)
    if spins is not None:
        up_orbitals, down_orbitals = (num_qubits + 1) // 2, num_qubits // 2
        if spins[0] > up_orbitals or spins[1] > down_orbitals:
            raise ValueError(f"{spins[0]} spin-up and {spins[1]} spin-down electrons do not fit "
                             f"{up_orbitals} even and {down_orbitals} odd qubits")
        if not _engine.conserves_spins(h):
            raise ValueError("num_electrons as (n_up, n_down) needs a Hamiltonian that keeps the "
                             "spin-up and the spin-down counts (even and odd qubits' set bits)")
        return _spin_sector_lowest(h, num_qubits, spins[0], spins[1], real)
    if num_electrons is not None and _engine.conserves_spins(h):
        # H is block-diagonal in the spin sectors of the number sector: the lowest of their
        # lowest eigenvalues, each solved in its packed layout.
        up_orbitals, down_orbitals = (num_qubits + 1) // 2, num_qubits // 2
        splits = range(max(0, num_electrons - down_orbitals), min(num_electrons, up_orbitals) + 1)
        # The largest sector's solve is admitted before the first solve starts.
        largest = max(_engine.spin_sector_size(num_qubits, up, num_electrons - up)
                      for up in splits)
        _engine.admit(_solver_bytes(largest),
                      f"the reference eigensolver on the largest spin sector of {num_electrons} "
                      f"electrons on {num_qubits} qubits ({largest} amplitudes)")
        return min(_spin_sector_lowest(h, num_qubits, up, num_electrons - up, real)
                   for up in splits)
    size = 1 << num_qubits
    dim = size if num_electrons is None else math.comb(num_qubits, num_electrons)
    # The whole state and the listing of the rows (the indices, their bit counts and the mask
    # over all 2**n), the sector's rows and the solve's vectors, before any is made.
    _engine.admit(16 * size + 17 * size + 8 * dim + _solver_bytes(dim),
                  f"the reference eigensolver on {num_qubits} qubits (a whole state of {size} "
                  f"amplitudes and a sector of {dim} states)")
    rows = sector_rows(num_qubits, num_electrons)
    full = np.zeros(size, dtype=np.complex128)

    def apply(v):
        full[rows] = v
        out = _engine.hamiltonian_rows(h, full, rows)
        full[rows] = 0
        return out.real if real else out

    return _lowest(apply, dim, real)
