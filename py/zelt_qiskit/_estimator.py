"""``zelt_qiskit.Estimator``: a Qiskit ``BaseEstimatorV2`` on zelt_vqe's engine."""

from __future__ import annotations

import math
from collections.abc import Iterable

import numpy as np
from qiskit.circuit import ParameterExpression, QuantumCircuit
from qiskit.exceptions import QiskitError
from qiskit.primitives import BaseEstimatorV2
from qiskit.primitives.containers import DataBin, EstimatorPubLike, PrimitiveResult, PubResult
from qiskit.primitives.containers.estimator_pub import EstimatorPub
from qiskit.primitives.primitive_job import PrimitiveJob

from zelt_vqe import _engine
from zelt_vqe._circuit import CircuitCompiler

_PI = math.pi


def _t(*pairs):
    """Local terms from (coefficient, word) pairs, word[i] the letter on the gate's qubit i."""
    return tuple((float(c), tuple((w[i], i) for i in range(len(w)) if w[i] != "I"))
                 for c, w in pairs)


_X, _Y, _Z = _t((1, "X")), _t((1, "Y")), _t((1, "Z"))

# Each gate as exp(-i a G) factors in order, a = offset + scale * gate.params[p] (p = -1: the
# constant offset), global phases dropped: an estimator reads expectation values only.
_RULES = {
    "id": (), "barrier": (), "delay": (), "global_phase": (),
    "x": ((_X, -1, 0.0, _PI / 2),), "y": ((_Y, -1, 0.0, _PI / 2),),
    "z": ((_Z, -1, 0.0, _PI / 2),),
    "h": ((_Y, -1, 0.0, _PI / 4), (_X, -1, 0.0, _PI / 2)),
    "s": ((_Z, -1, 0.0, _PI / 4),), "sdg": ((_Z, -1, 0.0, -_PI / 4),),
    "t": ((_Z, -1, 0.0, _PI / 8),), "tdg": ((_Z, -1, 0.0, -_PI / 8),),
    "sx": ((_X, -1, 0.0, _PI / 4),), "sxdg": ((_X, -1, 0.0, -_PI / 4),),
    "rx": ((_X, 0, 0.5, 0.0),), "ry": ((_Y, 0, 0.5, 0.0),), "rz": ((_Z, 0, 0.5, 0.0),),
    "p": ((_Z, 0, 0.5, 0.0),), "u1": ((_Z, 0, 0.5, 0.0),),
    "u": ((_Z, 2, 0.5, 0.0), (_Y, 0, 0.5, 0.0), (_Z, 1, 0.5, 0.0)),
    "u3": ((_Z, 2, 0.5, 0.0), (_Y, 0, 0.5, 0.0), (_Z, 1, 0.5, 0.0)),
    "u2": ((_Z, 1, 0.5, 0.0), (_Y, -1, 0.0, _PI / 4), (_Z, 0, 0.5, 0.0)),
    # Controlled gates as exp(i pi P) with P a projector (see zelt_pennylane's rules).
    "cx": ((_t((-1, "ZI"), (-1, "IX"), (1, "ZX")), -1, 0.0, _PI / 4),),
    "cy": ((_t((-1, "ZI"), (-1, "IY"), (1, "ZY")), -1, 0.0, _PI / 4),),
    "cz": ((_t((-1, "ZI"), (-1, "IZ"), (1, "ZZ")), -1, 0.0, _PI / 4),),
    "swap": ((_t((-1, "XX"), (-1, "YY"), (-1, "ZZ")), -1, 0.0, _PI / 4),),
    "iswap": ((_t((1, "XX"), (1, "YY")), -1, 0.0, -_PI / 4),),
    "ccx": ((_t((-1, "ZII"), (-1, "IZI"), (-1, "IIX"), (1, "ZZI"), (1, "ZIX"), (1, "IZX"),
                (-1, "ZZX")), -1, 0.0, _PI / 8),),
    "cswap": ((_t((-1, "ZII"), (-1, "IXX"), (-1, "IYY"), (-1, "IZZ"), (1, "ZXX"), (1, "ZYY"),
                  (1, "ZZZ")), -1, 0.0, _PI / 8),),
    "rxx": ((_t((1, "XX")), 0, 0.5, 0.0),), "ryy": ((_t((1, "YY")), 0, 0.5, 0.0),),
    "rzz": ((_t((1, "ZZ")), 0, 0.5, 0.0),), "rzx": ((_t((1, "ZX")), 0, 0.5, 0.0),),
    "crx": ((_t((1, "IX"), (-1, "ZX")), 0, 0.25, 0.0),),
    "cry": ((_t((1, "IY"), (-1, "ZY")), 0, 0.25, 0.0),),
    "crz": ((_t((1, "IZ"), (-1, "ZZ")), 0, 0.25, 0.0),),
    "cp": ((_t((1, "ZI"), (1, "IZ"), (-1, "ZZ")), 0, 0.25, 0.0),),
    "cu1": ((_t((1, "ZI"), (1, "IZ"), (-1, "ZZ")), 0, 0.25, 0.0),),
}

_UNSUPPORTED = frozenset({"measure", "reset", "initialize", "store", "box"})


class _Compiled:
    """A circuit's gates as GateSpec tuples whose parameters index the PUB's parameter columns,
    then one slot per angle expression that is not affine in a single parameter."""

    __slots__ = ("num_qubits", "start", "gates", "expressions", "columns")

    def __init__(self, num_qubits, start, gates, expressions, columns):
        self.num_qubits = num_qubits
        self.start = start
        self.gates = gates
        self.expressions = expressions
        self.columns = columns


class _Walker:
    def __init__(self, circuit, columns):
        self.columns = columns  # Parameter -> column
        self.expressions = []
        self.gates = []
        self.start = 0
        self.touched = 0
        self.num_qubits = circuit.num_qubits

    def angle(self, value):
        """(reference, scale, offset): value = offset + scale * parameters[reference]."""
        if not isinstance(value, ParameterExpression):
            return -1, 0.0, float(value)
        parameters = value.parameters
        if not parameters:
            return -1, 0.0, float(value)
        if len(parameters) == 1:
            (p,) = parameters
            slope = value.gradient(p)
            if not isinstance(slope, ParameterExpression) or not slope.parameters:
                offset = float(value.bind({p: 0.0}))
                return self.columns[p], float(slope), offset
        self.expressions.append(value)
        return len(self.columns) + len(self.expressions) - 1, 1.0, 0.0

    def add(self, terms, qubits, value=None, scale=1.0, offset=0.0):
        ref, s, o = (-1, 0.0, 0.0) if value is None else self.angle(value)
        text = tuple((c, " ".join(f"{letter}{qubits[i]}" for letter, i in letters))
                     for c, letters in terms)
        self.gates.append((text, ref, scale * s, offset + scale * o))
        for q in qubits:
            self.touched |= 1 << q

    def walk(self, circuit, qubits, depth=0):
        if depth > 64:
            raise QiskitError("the circuit's gate definitions nest too deeply")
        for instruction in circuit.data:
            op = instruction.operation
            name = op.name
            local = [qubits[circuit.find_bit(q).index] for q in instruction.qubits]
            if getattr(op, "condition", None) is not None or instruction.clbits:
                raise QiskitError(f"the estimator runs unitary circuits only; '{name}' acts on "
                                  "classical bits")
            if name in _UNSUPPORTED:
                raise QiskitError(f"the estimator runs unitary circuits only, not '{name}'")
            if name == "x" and not self.touched >> local[0] & 1:
                # An X on a qubit that nothing has touched yet flips the start basis state.
                self.start ^= 1 << local[0]
                continue
            rule = _RULES.get(name)
            if rule is not None:
                for terms, p, scale, offset in rule:
                    if p < 0:
                        self.add(terms, local, None, 0.0, offset)
                    else:
                        self.add(terms, local, op.params[p], scale, offset)
                continue
            if name == "PauliEvolution" and self._evolution(op, local):
                continue
            definition = op.definition
            if definition is None:
                raise QiskitError(f"the estimator cannot run '{name}': it is not a gate of "
                                  "zelt's engine and has no definition")
            self.walk(definition, local, depth + 1)

    def _evolution(self, op, qubits):
        """exp(-i t H) of a PauliEvolutionGate whose terms commute, as one engine gate."""
        operator = op.operator
        if isinstance(operator, list) or not hasattr(operator, "paulis"):
            return False
        coefficients = np.asarray(operator.coeffs)
        if np.any(np.abs(coefficients.imag) > 1e-12):
            return False
        paulis = operator.paulis
        if not all(paulis.commutes(paulis[k]).all() for k in range(len(paulis))):
            return False
        terms = []
        for label, c in zip(paulis.to_labels(), coefficients.real):
            letters = tuple((label[-1 - i], i) for i in range(len(label)) if label[-1 - i] != "I")
            if c != 0.0 and letters:
                terms.append((float(c), letters))
        if terms:
            self.add(tuple(terms), qubits, op.params[0], 1.0, 0.0)
        return True


class Estimator(BaseEstimatorV2):
    """A Qiskit estimator (``BaseEstimatorV2``) on zelt's engine.

    Each PUB's circuit is compiled once (its gates as Pauli-generator exponentials; a gate
    outside the engine's set through its Qiskit definition, recursively) and run for every
    parameter set of the PUB; the expectation values come from the engine's grouped energy.
    ``precision=0`` gives exact values (``stds`` 0); ``precision > 0`` adds a normal draw with
    that standard deviation from a generator seeded with ``seed`` for each PUB, as Qiskit's
    ``StatevectorEstimator`` does, and reports it in ``stds``. ``default_precision`` is the
    precision of a PUB that names none; ``seed`` (an int, None or a ``numpy.random.Generator``)
    seeds the draws: the same seed gives the same results.
    """

    def __init__(self, *, default_precision: float = 0.0, seed=None):
        self._default_precision = default_precision
        self._seed = seed
        self._compiler = CircuitCompiler()
        self._compiled = {}
        self._observables = {}
        self._all_rows = {}

    @property
    def default_precision(self) -> float:
        """The precision of a PUB that names none."""
        return self._default_precision

    @property
    def seed(self):
        """The seed (or generator) of the draws of precision > 0."""
        return self._seed

    def run(self, pubs: Iterable[EstimatorPubLike], *, precision: float | None = None):
        """Estimates the expectation values of the PUBs; returns a job whose ``result()`` is a
        ``PrimitiveResult`` of one ``PubResult`` per PUB. ``precision`` applies to the PUBs that
        name none (None: ``default_precision``)."""
        if precision is None:
            precision = self._default_precision
        coerced = [EstimatorPub.coerce(pub, precision) for pub in pubs]
        job = PrimitiveJob(self._run, coerced)
        job._submit()
        return job

    def _run(self, pubs):
        return PrimitiveResult([self._run_pub(pub) for pub in pubs], metadata={"version": 2})

    # Compilation, cached per circuit object: the same ansatz object of an optimiser's loop is
    # compiled once. The entry keeps the circuit alive, so that its id cannot be reused, and its
    # numbers of instructions and parameters, so that a circuit appended to or assigned values in
    # place since is compiled anew.

    def _compile(self, circuit: QuantumCircuit):
        key = id(circuit)
        shape = (len(circuit.data), circuit.num_parameters)
        found = self._compiled.get(key)
        if found is not None and found[0] is circuit and found[1] == shape:
            return found[2]
        columns = {p: k for k, p in enumerate(circuit.parameters)}
        walker = _Walker(circuit, columns)
        walker.walk(circuit, list(range(circuit.num_qubits)))
        compiled = _Compiled(max(circuit.num_qubits, 1), walker.start, walker.gates,
                             walker.expressions, columns)
        if len(self._compiled) >= 256:
            self._compiled.clear()
        self._compiled[key] = (circuit, shape, compiled)
        return compiled

    def _hamiltonian(self, observable, num_qubits):
        key = (num_qubits, tuple(observable.items()))
        found = self._observables.get(key)
        if found is not None:
            return found
        terms = []
        for label, coefficient in observable.items():
            c = complex(coefficient)
            if abs(c.imag) > 1e-12 * max(1.0, abs(c.real)):
                raise QiskitError(f"the observable has the complex coefficient {c} on {label}; "
                                  "an expectation value needs a Hermitian observable")
            if len(label) > num_qubits or any(ch not in "IXYZ" for ch in label):
                raise QiskitError(f"'{label}' is not a Pauli string of the circuit's "
                                  f"{num_qubits} qubits")
            text = " ".join(f"{label[-1 - q]}{q}" for q in range(len(label))
                            if label[-1 - q] != "I")
            terms.append((c.real, text))
        if len(self._observables) >= 1024:
            self._observables.clear()
        found = self._observables[key] = _engine.Hamiltonian.from_terms(terms)
        return found

    def _run_pub(self, pub: EstimatorPub) -> PubResult:
        rng = np.random.default_rng(self._seed)
        circuit = pub.circuit
        compiled = self._compile(circuit)
        try:
            engine_circuit = self._compiler.circuit(compiled.num_qubits, compiled.start,
                                                    compiled.gates)
        except ValueError as error:
            raise QiskitError(f"the circuit cannot run on zelt's engine: {error}") from None
        values = pub.parameter_values
        table = values.as_array(list(circuit.parameters)).reshape(-1, circuit.num_parameters) \
            if circuit.num_parameters else np.zeros((int(np.prod(values.shape, dtype=int)), 0))
        observables = pub.observables
        shape = np.broadcast_shapes(values.shape, observables.shape)
        param_index = np.broadcast_to(np.arange(table.shape[0]).reshape(values.shape), shape)
        obs_index = np.broadcast_to(np.arange(observables.size).reshape(observables.shape), shape)
        flat_obs = observables.ravel()
        evs = np.zeros(shape, dtype=np.float64)
        # The observables of each parameter set: one run of the circuit for all of them.
        by_params = {}
        for index in np.ndindex(*shape):
            by_params.setdefault(int(param_index[index]), []).append(index)
        for p, indices in by_params.items():
            params = self._parameters(compiled, table[p])
            hamiltonians = [self._hamiltonian(flat_obs[int(obs_index[i])], compiled.num_qubits)
                            for i in indices]
            if len(indices) == 1:
                evs[indices[0]] = engine_circuit.energy(hamiltonians[0], params)
                continue
            state = engine_circuit.state(params)
            rows = self._rows(state.size)
            for i, h in zip(indices, hamiltonians):
                evs[i] = np.vdot(state, _engine.hamiltonian_rows(h, state, rows)).real
        precision = pub.precision
        stds = np.zeros(shape, dtype=np.float64)
        if precision != 0:
            for index in np.ndindex(*shape):
                evs[index] = rng.normal(evs[index], precision)
            stds[...] = precision
        data = DataBin(evs=evs, stds=stds, shape=shape)
        return PubResult(data, metadata={"target_precision": precision,
                                         "circuit_metadata": circuit.metadata})

    @staticmethod
    def _parameters(compiled, row):
        if not compiled.expressions:
            return row
        extra = [float(e.bind({q: row[compiled.columns[q]] for q in e.parameters}))
                 for e in compiled.expressions]
        return np.concatenate([row, extra])

    def _rows(self, size):
        rows = self._all_rows.get(size)
        if rows is None:
            rows = self._all_rows[size] = np.arange(size, dtype=np.uint64)
        return rows
