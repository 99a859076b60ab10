"""Reading the terms of OpenFermion, Qiskit and PennyLane operators as (Pauli text, real
coefficient) pairs: what zelt_vqe.Hamiltonian and zelt_interop's converters both use."""

from __future__ import annotations

import importlib
import numbers

# An imaginary part up to this fraction of the coefficient's magnitude is rounding and dropped.
_IMAGINARY_TOLERANCE = 1e-12


def require(package, function):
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


def openfermion_terms(qubit_operator):
    of = require("openfermion", "from_openfermion")
    if not isinstance(qubit_operator, of.QubitOperator):
        raise TypeError(f"expected an openfermion.QubitOperator, not {type(qubit_operator).__name__}")
    terms = []
    for factors, coefficient in qubit_operator.terms.items():
        ops = " ".join(f"{letter}{qubit}" for qubit, letter in factors)
        terms.append((ops, _real(coefficient, repr(ops))))
    return terms


def qiskit_terms(sparse_pauli_op):
    require("qiskit", "from_qiskit")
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


def pennylane_terms(hamiltonian):
    qml = require("pennylane", "from_pennylane")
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


def pauli_sum(terms):
    """A new zelt.PauliSum of (Pauli text, coefficient) pairs."""
    import zelt

    hamiltonian = zelt.PauliSum()
    for ops, coefficient in terms:
        hamiltonian.add_term(coefficient, ops)
    return hamiltonian
