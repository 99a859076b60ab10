"""Converters from the toolkits that hold Hamiltonians to zelt, and helpers around a zelt run.

- ``from_openfermion``, ``from_qiskit``, ``from_pennylane``: a new ``zelt.PauliSum`` with one term
  per term of the toolkit's operator, coefficients as real floats.
- ``ground_energy``: the exact lowest eigenvalue of such an operator, for checking a search.
- ``quiet``: a context manager that silences a run's progress lines (file descriptor 1).
- ``with_start_state``: a run's OpenQASM text with the gates that prepare its start basis state.

The toolkits are optional (``pip install "zelt-quantum[interop]"``); each function imports the one
it needs when called and names it when it is missing.
"""

from __future__ import annotations

import contextlib
import importlib
import importlib.metadata
import os
import re
import sys
import threading
from operator import index as _index

import zelt

__all__ = [
    "from_openfermion",
    "from_qiskit",
    "from_pennylane",
    "ground_energy",
    "quiet",
    "with_start_state",
]

# The distribution that ships zelt, zelt_interop and zelt_vqe together.
__version__ = importlib.metadata.version("zelt-quantum")

def _pauli_sum(terms):
    hamiltonian = zelt.PauliSum()
    for ops, coefficient in terms:
        hamiltonian.add_term(coefficient, ops)
    return hamiltonian


# The toolkits' terms are read by zelt_vqe's own readers (zelt_vqe reads the same operators and
# must not import this package back); they are imported on first use, so that importing
# zelt_interop loads neither numpy nor a toolkit.
def from_openfermion(qubit_operator):
    """A new zelt.PauliSum from an openfermion.QubitOperator: qubit q is OpenFermion's qubit q."""
    from zelt_vqe._toolkits import openfermion_terms

    return _pauli_sum(openfermion_terms(qubit_operator))


def from_qiskit(sparse_pauli_op):
    """A new zelt.PauliSum from a qiskit.quantum_info.SparsePauliOp (labels read little-endian)."""
    from zelt_vqe._toolkits import qiskit_terms

    return _pauli_sum(qiskit_terms(sparse_pauli_op))


def from_pennylane(hamiltonian):
    """A new zelt.PauliSum from a PennyLane operator whose terms are Pauli strings on integer
    wires: wire q is qubit q."""
    from zelt_vqe._toolkits import pennylane_terms

    return _pauli_sum(pennylane_terms(hamiltonian))


def ground_energy(operator, num_qubits=None, num_electrons=None):
    """The exact lowest eigenvalue of an OpenFermion, Qiskit or PennyLane operator.

    Over all basis states of ``num_qubits`` qubits (default: up to the highest qubit the operator
    names), or, with ``num_electrons``, over the basis states with exactly that many bits set (the
    particle-number sector of a Jordan-Wigner Hamiltonian). Up to 8 qubits (without a sector) with
    numpy's dense eigensolver on the operator's matrix; above, or in a sector, with
    ``zelt_vqe.ground_energy``: a Krylov eigensolver whose matrix-vector product applies the
    operator with zelt's engine to the sector's rows, so that no matrix is ever stored."""
    from zelt_vqe import _toolkits

    _toolkits.require("scipy", "ground_energy")
    import numpy as np
    import scipy.sparse

    toolkit = type(operator).__module__.partition(".")[0]
    extract = {"openfermion": _toolkits.openfermion_terms, "qiskit": _toolkits.qiskit_terms,
               "pennylane": _toolkits.pennylane_terms}.get(toolkit)
    if extract is None:
        raise TypeError("ground_energy takes an openfermion.QubitOperator, a qiskit SparsePauliOp "
                        f"or a PennyLane operator, not {type(operator).__name__}")
    terms = extract(operator)

    factors = [[(letter, int(qubit)) for letter, qubit in re.findall(r"([XYZ])(\d+)", ops)]
               for ops, _ in terms]
    needed = 1 + max((qubit for term in factors for _, qubit in term), default=-1)
    if num_qubits is None:
        n = needed
    else:
        n = _index(num_qubits)
        if n < needed:
            raise ValueError(f"the operator acts on qubit {needed - 1}, but num_qubits is {n}")
    if num_electrons is not None or n > 8:
        import zelt_vqe

        if n == 0:
            return float(sum(c for _, c in terms))
        return zelt_vqe.ground_energy(_pauli_sum(terms), n, num_electrons)
    basis = np.arange(1 << n, dtype=np.int64)
    # A Pauli string sends |b> to i**(number of Y) * (-1)**parity(b & phase_mask) |b ^ flip>, as
    # Y = iXZ. Terms with the same flip mask fill the same entries, so they are summed first.
    columns = {}
    for term, (_, coefficient) in zip(factors, terms):
        flip = phase_mask = ys = 0
        for letter, qubit in term:
            flip |= (letter != "Z") << qubit
            phase_mask |= (letter != "X") << qubit
            ys += letter == "Y"
        parity = np.zeros_like(basis)
        for qubit in range(n):
            if phase_mask >> qubit & 1:
                parity ^= basis >> qubit & 1
        values = (coefficient * 1j**ys) * (1 - 2 * parity)
        columns[flip] = columns.get(flip, 0) + values
    if not columns:
        return 0.0
    rows = np.concatenate([basis ^ flip for flip in columns])
    values = np.concatenate(list(columns.values()))
    if not values.imag.any():
        values = values.real
    matrix = scipy.sparse.csr_matrix((values, (rows, np.tile(basis, len(columns)))),
                                     shape=(1 << n, 1 << n))
    return float(np.linalg.eigvalsh(matrix.toarray())[0])


# quiet() across threads and nesting: how many bodies are open, and descriptor 1 as it was before
# the first of them. The first one in saves and redirects it, the last one out restores it.
_quiet_lock = threading.Lock()
_quiet_depth = 0
_quiet_saved = -1


def _quiet_enter():
    global _quiet_depth, _quiet_saved
    with _quiet_lock:
        if _quiet_depth == 0:
            sys.stdout.flush()
            saved = os.dup(1)
            try:
                devnull = os.open(os.devnull, os.O_WRONLY)
                try:
                    os.dup2(devnull, 1)
                finally:
                    os.close(devnull)
            except BaseException:
                os.close(saved)
                raise
            _quiet_saved = saved
        _quiet_depth += 1


def _quiet_exit():
    global _quiet_depth, _quiet_saved
    with _quiet_lock:
        _quiet_depth -= 1
        if _quiet_depth:
            return
        saved, _quiet_saved = _quiet_saved, -1
        try:
            sys.stdout.flush()
        finally:
            try:
                os.dup2(saved, 1)
            finally:
                os.close(saved)


@contextlib.contextmanager
def quiet():
    """Sends file descriptor 1 to /dev/null for the body of the with statement.

    zelt's progress lines are written to the descriptor itself, so contextlib.redirect_stdout does
    not silence them. Python's own sys.stdout is flushed on entry and before the descriptor is
    restored (on exit and on an exception), so nothing printed before or after is lost. The
    descriptor is process-wide: other threads' output to it goes to /dev/null as well meanwhile.
    Bodies may nest and overlap across threads: the descriptor stays on /dev/null until the last
    open body ends, whichever thread entered first, and is then restored to what it was before the
    first one began.
    """
    _quiet_enter()
    try:
        yield
    finally:
        _quiet_exit()


_HEADER = re.compile(r'OPENQASM 3\.0;\ninclude "stdgates\.inc";\nqubit\[(\d+)\] q;\nbit\[\d+\] c;\n\n')


def with_start_state(qasm, hf_state_idx):
    """The OpenQASM text of a run, with one ``x`` gate per set bit of ``hf_state_idx`` put before
    its first gate, so that it prepares the start state of a run given that ``hf_state_idx``.

    zelt's QASM leaves the start basis state out; with this text another simulator starts from
    the all-zero state and reaches the same state and energy as the run.
    """
    if not isinstance(qasm, str):
        raise TypeError(f"qasm must be a str, not {type(qasm).__name__}")
    index = _index(hf_state_idx)
    header = _HEADER.match(qasm)
    if header is None:
        raise ValueError("qasm is not the OpenQASM text of a zelt run")
    num_qubits = int(header.group(1))
    if not 0 <= index < 1 << num_qubits:
        raise ValueError(f"hf_state_idx {index} is not a basis state of {num_qubits} qubits")
    flips = "".join(f"x q[{qubit}];\n" for qubit in range(num_qubits) if index >> qubit & 1)
    return qasm[: header.end()] + flips + qasm[header.end():]
