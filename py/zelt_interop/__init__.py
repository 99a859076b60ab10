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
import numbers
import os
import re
import sys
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

# An imaginary part up to this fraction of the coefficient's magnitude is rounding and dropped.
_IMAGINARY_TOLERANCE = 1e-12


def _require(package, function):
    try:
        return importlib.import_module(package)
    except ImportError as error:
        raise ImportError(
            f"{function} needs the package {package!r}, which is not installed "
            f'(pip install {package}, or pip install "zelt-quantum[interop]")'
        ) from error


def _real(coefficient, term):
    """The coefficient as a float; `term` names the term in the toolkit's own notation."""
    try:
        value = complex(coefficient)
    except (TypeError, ValueError) as error:
        raise TypeError(f"term {term}: coefficient {coefficient!r} is not a number") from error
    if abs(value.imag) > _IMAGINARY_TOLERANCE * abs(value):
        raise ValueError(
            f"term {term}: coefficient {value!r} has an imaginary part; "
            "zelt takes real coefficients (a Hermitian operator) only"
        )
    return value.real


def _openfermion_terms(qubit_operator):
    of = _require("openfermion", "from_openfermion")
    if not isinstance(qubit_operator, of.QubitOperator):
        raise TypeError(f"expected an openfermion.QubitOperator, not {type(qubit_operator).__name__}")
    terms = []
    for factors, coefficient in qubit_operator.terms.items():
        ops = " ".join(f"{letter}{qubit}" for qubit, letter in factors)
        terms.append((ops, _real(coefficient, repr(ops))))
    return terms


def _qiskit_terms(sparse_pauli_op):
    _require("qiskit", "from_qiskit")
    from qiskit.quantum_info import SparsePauliOp

    if not isinstance(sparse_pauli_op, SparsePauliOp):
        raise TypeError(f"expected a qiskit SparsePauliOp, not {type(sparse_pauli_op).__name__}")
    terms = []
    for label, coefficient in sparse_pauli_op.to_list():
        # Qiskit labels are little-endian: the last letter is qubit 0.
        ops = " ".join(f"{letter}{qubit}" for qubit, letter in enumerate(reversed(label))
                       if letter != "I")
        terms.append((ops, _real(coefficient, repr(label))))
    return terms


def _pennylane_terms(hamiltonian):
    qml = _require("pennylane", "from_pennylane")
    if not isinstance(hamiltonian, qml.operation.Operator):
        raise TypeError(f"expected a PennyLane operator, not {type(hamiltonian).__name__}")
    try:
        coefficients, ops = hamiltonian.terms()
    except Exception as error:
        # A lone Pauli operator has no terms of its own (the error's module moved between
        # PennyLane releases): it is its only term.
        if type(error).__name__ != "TermsUndefinedError":
            raise
        coefficients, ops = [1.0], [hamiltonian]
    terms = []
    for coefficient, op in zip(coefficients, ops):
        for wire in op.wires:
            if not isinstance(wire, numbers.Integral) or isinstance(wire, bool) or wire < 0:
                raise ValueError(f"term {op}: wire {wire!r} is not a qubit index (a non-negative "
                                 "integer); relabel the wires first, e.g. with map_wires")
        sentence = op.pauli_rep
        if sentence is None or len(sentence) != 1:
            raise ValueError(f"term {op}: not a single Pauli string")
        ((word, factor),) = sentence.items()
        ops = " ".join(f"{letter}{int(wire)}" for wire, letter in sorted(word.items()))
        terms.append((ops, _real(complex(coefficient) * complex(factor), str(op))))
    return terms


def _pauli_sum(terms):
    hamiltonian = zelt.PauliSum()
    for ops, coefficient in terms:
        hamiltonian.add_term(coefficient, ops)
    return hamiltonian


def from_openfermion(qubit_operator):
    """A new zelt.PauliSum from an openfermion.QubitOperator: qubit q is OpenFermion's qubit q."""
    return _pauli_sum(_openfermion_terms(qubit_operator))


def from_qiskit(sparse_pauli_op):
    """A new zelt.PauliSum from a qiskit.quantum_info.SparsePauliOp (labels read little-endian)."""
    return _pauli_sum(_qiskit_terms(sparse_pauli_op))


def from_pennylane(hamiltonian):
    """A new zelt.PauliSum from a PennyLane operator whose terms are Pauli strings on integer
    wires: wire q is qubit q."""
    return _pauli_sum(_pennylane_terms(hamiltonian))


def ground_energy(operator):
    """The exact lowest eigenvalue of an OpenFermion, Qiskit or PennyLane operator over all basis
    states of its qubits (any particle number): numpy's dense eigensolver up to 8 qubits, scipy's
    sparse one above."""
    _require("scipy", "ground_energy")
    import numpy as np
    import scipy.sparse
    import scipy.sparse.linalg

    toolkit = type(operator).__module__.partition(".")[0]
    extract = {"openfermion": _openfermion_terms, "qiskit": _qiskit_terms,
               "pennylane": _pennylane_terms}.get(toolkit)
    if extract is None:
        raise TypeError("ground_energy takes an openfermion.QubitOperator, a qiskit SparsePauliOp "
                        f"or a PennyLane operator, not {type(operator).__name__}")
    terms = extract(operator)

    factors = [[(letter, int(qubit)) for letter, qubit in re.findall(r"([XYZ])(\d+)", ops)]
               for ops, _ in terms]
    n = 1 + max((qubit for term in factors for _, qubit in term), default=-1)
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
    if n <= 8:
        return float(np.linalg.eigvalsh(matrix.toarray())[0])
    return float(scipy.sparse.linalg.eigsh(matrix, k=1, which="SA")[0][0])


@contextlib.contextmanager
def quiet():
    """Sends file descriptor 1 to /dev/null for the body of the with statement.

    zelt's progress lines are written to the descriptor itself, so contextlib.redirect_stdout does
    not silence them. Python's own sys.stdout is flushed on entry and before the descriptor is
    restored (on exit and on an exception), so nothing printed before or after is lost. The
    descriptor is process-wide: other threads' output to it goes to /dev/null as well meanwhile.
    """
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, 1)
        finally:
            os.close(devnull)
        try:
            yield
        finally:
            try:
                sys.stdout.flush()
            finally:
                os.dup2(saved, 1)
    finally:
        os.close(saved)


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
