"""Conversion of the operators that zelt_vqe accepts into the engine's compiled Hamiltonian."""

from __future__ import annotations

import numbers

import zelt

from . import _engine


class Hamiltonian:
    """A qubit Hamiltonian compiled once for the engine: a real-weighted sum of Hermitian Pauli
    strings. Made from a ``zelt.PauliSum``, a list of ``(coefficient, "X0 Y1 Z2")`` pairs, or any
    operator that ``zelt_interop`` converts (an ``openfermion.QubitOperator``, a Qiskit
    ``SparsePauliOp``, a PennyLane operator). Immutable; reuse it across calls to save the
    conversion."""

    __slots__ = ("_engine",)

    def __init__(self, operator):
        self._engine = _compile(operator)

    @property
    def num_terms(self) -> int:
        """The number of terms, as given (nothing is merged)."""
        return self._engine.num_terms

    @property
    def max_qubit(self) -> int:
        """The highest qubit any term names, or -1 when none does."""
        return self._engine.max_qubit

    def terms(self):
        """The terms as ``(coefficient, text)`` pairs, in order."""
        return self._engine.terms()

    def __repr__(self):
        return f"zelt_vqe.Hamiltonian({self.num_terms} terms, max_qubit={self.max_qubit})"


def _compile(operator):
    if isinstance(operator, Hamiltonian):
        return operator._engine
    if isinstance(operator, _engine.Hamiltonian):
        return operator
    if type(operator) is zelt.PauliSum:
        return _engine.Hamiltonian.from_pauli_sum(operator)
    module = type(operator).__module__.partition(".")[0]
    if module in ("openfermion", "qiskit", "pennylane"):
        from . import _toolkits

        read = {"openfermion": _toolkits.openfermion_terms, "qiskit": _toolkits.qiskit_terms,
                "pennylane": _toolkits.pennylane_terms}[module]
        return _engine.Hamiltonian.from_pauli_sum(_toolkits.pauli_sum(read(operator)))
    if isinstance(operator, (list, tuple)):
        return _engine.Hamiltonian.from_terms(_terms(operator, "hamiltonian"))
    raise TypeError("a Hamiltonian must be a zelt.PauliSum, a zelt_vqe.Hamiltonian, a list of "
                    "(coefficient, 'X0 Y1') pairs, an openfermion.QubitOperator, a qiskit "
                    f"SparsePauliOp or a PennyLane operator, not {type(operator).__name__}")


def _terms(pairs, what):
    """A list of (float, str) pairs, checked: coefficients real numbers, texts strings."""
    if isinstance(pairs, (str, bytes)) or not isinstance(pairs, (list, tuple)):
        raise TypeError(f"{what} must be a list of (coefficient, 'X0 Y1') pairs, "
                        f"not {type(pairs).__name__}")
    out = []
    for k, pair in enumerate(pairs):
        if not isinstance(pair, (list, tuple)) or len(pair) != 2:
            raise TypeError(f"{what} entry {k} must be a (coefficient, 'X0 Y1') pair, got {pair!r}")
        coefficient, text = pair
        if isinstance(coefficient, bool) or not isinstance(coefficient, numbers.Real):
            if isinstance(coefficient, numbers.Complex):
                raise ValueError(f"{what} entry {k} has the complex coefficient {coefficient!r}; "
                                 "coefficients must be real (the operator must be Hermitian)")
            raise TypeError(f"{what} entry {k}: the coefficient must be a real number, "
                            f"not {type(coefficient).__name__}")
        if not isinstance(text, str):
            raise TypeError(f"{what} entry {k}: the Pauli string must be a str, "
                            f"not {type(text).__name__}")
        out.append((float(coefficient), text))
    return out


def compile_for(operator, num_qubits):
    """The compiled Hamiltonian, checked to fit an n-qubit register."""
    h = _compile(operator)
    if h.max_qubit >= num_qubits:
        raise ValueError(f"the Hamiltonian acts on qubit {h.max_qubit}, but the register has "
                         f"{num_qubits} qubits (qubits 0 to {num_qubits - 1})")
    return h
