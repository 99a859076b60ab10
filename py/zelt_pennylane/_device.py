"""The PennyLane device ``zelt.qubit`` on zelt_vqe's engine."""

from __future__ import annotations

import pathlib
from dataclasses import replace

import numpy as np
import pennylane as qml
from pennylane.devices import Device, ExecutionConfig
from pennylane.devices.capabilities import validate_mcm_method
from pennylane.devices.modifiers import simulator_tracking, single_tape_support
from pennylane.devices.preprocess import (
    decompose,
    no_sampling,
    validate_adjoint_trainable_params,
    validate_device_wires,
    validate_measurements,
    validate_observables,
)
from pennylane.devices.qubit import measure, measure_with_samples
from pennylane.exceptions import DeviceError
from pennylane.measurements import ExpectationMP
from pennylane.operation import StatePrepBase
from pennylane.tape import QuantumScript
from pennylane.transforms import broadcast_expand, defer_measurements
from pennylane.transforms.core import CompilePipeline, transform

from zelt_vqe import _engine
from zelt_vqe._circuit import CircuitCompiler

from . import _gates

_GRADIENT_METHODS = ("adjoint", "best", "device")


def _basis_index(op):
    """For a state preparation that makes one basis state of its wires (possibly times a phase):
    (bits of the wires, most significant first, as a list, the phase); otherwise None."""
    if op.name == "BasisState":
        bits = np.asarray(op.parameters[0]).reshape(-1)
        if bits.size != len(op.wires) or not np.all((bits == 0) | (bits == 1)):
            return None
        return [int(b) for b in bits], 0.0
    if op.name != "StatePrep":
        return None
    vector = np.asarray(op.state_vector(), dtype=complex).reshape(-1)
    nonzero = np.flatnonzero(np.abs(vector) > 1e-12)
    if nonzero.size != 1 or abs(abs(vector[nonzero[0]]) - 1.0) > 1e-10:
        return None
    index = int(nonzero[0])
    k = len(op.wires)
    return [(index >> (k - 1 - i)) & 1 for i in range(k)], float(np.angle(vector[index]))


def _native(op):
    return _gates.is_native(op)


def _decomposer(op):
    """PennyLane's own decomposition, and for an operation that has none but has a matrix (a block
    encoding, a diagonal unitary), the QubitUnitary of that matrix, which PennyLane decomposes."""
    if op.has_decomposition:
        return op.decomposition()
    if op.has_matrix:
        return [qml.QubitUnitary(op.matrix(), wires=op.wires)]
    return op.decomposition()


@transform
def _initial_state(tape: QuantumScript):
    """Replaces a first state preparation that is not a basis state by its own decomposition (the
    engine starts from a basis state)."""
    if tape.operations and isinstance(tape[0], StatePrepBase) and _basis_index(tape[0]) is None:
        tape = tape.copy(operations=list(tape[0].decomposition()) + tape.operations[1:])
    return (tape,), lambda results: results[0]


def _observable_supported(obs):
    return obs.pauli_rep is not None or obs.has_matrix


@simulator_tracking
@single_tape_support
class ZeltQubit(Device):
    """A state-vector device on zelt's engine: every native gate is a product of Pauli-generator
    exponentials run by ``zelt_vqe``'s compiled circuits, expectation values of Pauli words and
    Hamiltonians come from its grouped energy, and ``diff_method="adjoint"`` (chosen by
    ``"best"``) from its adjoint gradient.

    ``wires`` is the number of wires or their labels (None: each circuit's own), ``shots`` the
    default shots (None: exact results), and ``seed`` (an int, None or a
    ``numpy.random.Generator``) seeds the generator that draws the samples of shot-based
    measurements: the same seed gives the same samples.
    """

    name = "zelt.qubit"
    config_filepath = pathlib.Path(__file__).parent / "zelt_qubit.toml"

    def __init__(self, wires=None, shots=None, seed=None):
        super().__init__(wires=wires, shots=shots)
        self._rng = np.random.default_rng(seed)
        self._compiler = CircuitCompiler()
        self._observables = {}
        self._all_rows = {}

    # Configuration.

    def supports_derivatives(self, execution_config=None, circuit=None):
        """Whether the adjoint gradient serves the configuration (``"adjoint"``, ``"best"`` or
        ``"device"``, first order) and the circuit (no shots, expectation values only)."""
        if execution_config is None:
            return True
        if (execution_config.gradient_method not in _GRADIENT_METHODS
                or execution_config.derivative_order != 1):
            return False
        if circuit is None:
            return True
        return not circuit.shots and all(
            isinstance(m, ExpectationMP) and m.obs is not None for m in circuit.measurements)

    def setup_execution_config(self, config=None, circuit=None):
        """The configuration with ``"best"`` resolved to ``"adjoint"`` where the adjoint gradient
        serves the circuit, device gradients on execution, and deferred mid-circuit
        measurements."""
        config = config or ExecutionConfig()
        updates = {}
        if config.device_options:
            option = next(iter(config.device_options))
            raise DeviceError(f"device option {option} not present on {self}")
        if config.gradient_method in ("best", "device") and self.supports_derivatives(
                config, circuit):
            updates["gradient_method"] = "adjoint"
        if updates.get("gradient_method", config.gradient_method) == "adjoint":
            if config.use_device_gradient is None:
                updates["use_device_gradient"] = True
            if config.grad_on_execution is None:
                updates["grad_on_execution"] = True
            if config.use_device_jacobian_product is None:
                updates["use_device_jacobian_product"] = False
        shots_present = bool(circuit is not None and circuit.shots)
        validate_mcm_method(self.capabilities, config.mcm_config.mcm_method, shots_present)
        if config.mcm_config.mcm_method is None:
            updates["mcm_config"] = replace(config.mcm_config, mcm_method="deferred")
        return replace(config, **updates)

    def preprocess_transforms(self, execution_config=None):
        """PennyLane's transforms that bring a circuit to the device: wires checked,
        mid-circuit measurements deferred, operations decomposed into native ones, a first state
        preparation kept when it is a basis state, parameter broadcasting expanded, and for the
        adjoint gradient its own checks."""
        config = execution_config or ExecutionConfig()
        program = CompilePipeline()
        program.add_transform(validate_device_wires, self.wires, name=self.name)
        program.add_transform(defer_measurements, allow_postselect=False)
        program.add_transform(_initial_state)
        program.add_transform(decompose, stopping_condition=_native, skip_initial_state_prep=True,
                              decomposer=_decomposer, name=self.name)
        program.add_transform(_initial_state)
        program.add_transform(validate_measurements, name=self.name)
        program.add_transform(validate_observables, stopping_condition=_observable_supported,
                              name=self.name)
        program.add_transform(broadcast_expand)
        if config.gradient_method == "adjoint":
            name = f"adjoint + {self.name}"
            program.add_transform(no_sampling, name=name)
            program.add_transform(
                validate_measurements,
                analytic_measurements=lambda m: isinstance(m, ExpectationMP) and m.obs is not None,
                name=name)
            program.add_transform(validate_adjoint_trainable_params)
        return program

    # Compilation.

    def _wire_order(self, tape):
        return self.wires if self.wires is not None else tape.wires

    def _compile(self, tape, wire_order):
        """The compiled circuit and the flat list of the operations' parameter values."""
        n = max(len(wire_order), 1)
        qubit = {w: n - 1 - p for p, w in enumerate(wire_order)}
        ops = tape.operations
        params = []
        start, phase_terms, gates = 0, [], []
        first = 0
        if ops and isinstance(ops[0], StatePrepBase):
            found = _basis_index(ops[0])
            if found is None:  # _initial_state decomposes every other preparation
                raise DeviceError(f"{ops[0].name} is not a basis state on {self.name}")
            bits, phase = found
            for w, b in zip(ops[0].wires, bits):
                start |= b << qubit[w]
            if phase:
                phase_terms.append((-1, 0.0, phase))
            params.extend(0.0 for _ in ops[0].data)
            first = 1
        touched = 0
        for op in ops[first:]:
            if op.name == "PauliX" and not touched >> qubit[op.wires[0]] & 1:
                # X on a wire that nothing has touched flips the start basis state: a start
                # prepared by X gates (a template's own basis state, decomposed) keeps the
                # circuit in the engine's particle-number sector.
                start ^= 1 << qubit[op.wires[0]]
                continue
            for w in op.wires:
                touched |= 1 << qubit[w]
            rule = _gates.rule(op)
            if rule is None:
                raise DeviceError(f"Operator {op.name} is not supported on {self.name}")
            base = len(params)
            for value in op.data:
                params.append(float(np.real(value)))
            local_gates, local_phase = rule
            if local_gates:
                qubits = [qubit[w] for w in op.wires]
                for terms, p, scale, offset in local_gates:
                    text = tuple((c, " ".join(f"{letter}{qubits[i]}" for letter, i in letters))
                                 for c, letters in terms)
                    gates.append((text, base + p if p >= 0 else -1, scale, offset))
            for p, scale, offset in local_phase:
                phase_terms.append((base + p if p >= 0 else -1, scale, offset))
        circuit = self._compiler.circuit(n, start, gates, phase_terms)
        return circuit, np.array(params, dtype=np.float64)

    def _hamiltonian(self, obs, wire_order):
        """The engine Hamiltonian and the (coefficient, text) terms of a Hermitian observable."""
        # Keyed on the operator's own terms (or matrix), wire labels compared as objects: labels
        # such as -1 and -2 share a Python hash, so the operator's hash alone cannot be the key.
        sentence = obs.pauli_rep
        if sentence is not None:
            key = (tuple(wire_order), tuple((tuple(w.items()), c) for w, c in sentence.items()))
        else:
            matrix = qml.matrix(obs, wire_order=obs.wires)
            key = (tuple(wire_order), tuple(obs.wires), matrix.tobytes())
        found = self._observables.get(key)
        if found is not None:
            return found
        n = max(len(wire_order), 1)
        qubit = {w: n - 1 - p for p, w in enumerate(wire_order)}
        if sentence is None:
            try:
                sentence = qml.pauli_decompose(matrix, wire_order=obs.wires, pauli=True)
            except ValueError as error:
                raise DeviceError(f"{obs.name} is not a Hermitian observable: {error}") from None
        terms = []
        for word, coefficient in sentence.items():
            c = complex(coefficient)
            if abs(c.imag) > 1e-12 * max(1.0, abs(c.real)):
                raise DeviceError(f"the observable {obs} has a complex coefficient {c}; an "
                                  "expectation value needs a Hermitian observable")
            text = " ".join(f"{letter}{qubit[w]}" for w, letter in word.items())
            terms.append((c.real, text))
        if len(self._observables) >= 1024:
            self._observables.clear()
        found = (_engine.Hamiltonian.from_terms(terms), terms)
        self._observables[key] = found
        return found

    # Execution.

    def execute(self, circuits, execution_config=None):
        """The results of a batch of circuits, one per circuit."""
        return tuple(self._simulate(tape) for tape in circuits)

    def _expectation(self, h, state):
        rows = self._all_rows.get(state.size)
        if rows is None:
            rows = self._all_rows[state.size] = np.arange(state.size, dtype=np.uint64)
        return np.float64(np.vdot(state, _engine.hamiltonian_rows(h, state, rows)).real)

    def _simulate(self, tape):
        wire_order = self._wire_order(tape)
        circuit, params = self._compile(tape, wire_order)
        measurements = tape.measurements
        if not tape.shots and len(measurements) == 1 and isinstance(
                measurements[0], ExpectationMP) and measurements[0].obs is not None:
            h, _ = self._hamiltonian(measurements[0].obs, wire_order)
            return np.float64(circuit.energy(h, params))
        state = circuit.state(params)
        if not wire_order:
            state = state[:1]
        if tape.shots:
            n = len(wire_order)
            wire_map = {w: i for i, w in enumerate(wire_order)}
            mps = [m.map_wires(wire_map) for m in measurements]
            results = measure_with_samples(mps, state.reshape((2,) * n), shots=tape.shots,
                                           rng=self._rng)
            if len(measurements) == 1:
                if tape.shots.has_partitioned_shots:
                    return tuple(r[0] for r in results)
                return results[0]
            return results
        results = []
        tensor = None
        for m in measurements:
            if isinstance(m, ExpectationMP) and m.obs is not None:
                results.append(self._expectation(self._hamiltonian(m.obs, wire_order)[0], state))
                continue
            if tensor is None:
                tensor = state.reshape((2,) * len(wire_order))
                wire_map = {w: i for i, w in enumerate(wire_order)}
            results.append(measure(m.map_wires(wire_map), tensor))
        return results[0] if len(results) == 1 else tuple(results)

    # Derivatives.

    def _jacobian(self, tape):
        wire_order = self._wire_order(tape)
        circuit, params = self._compile(tape, wire_order)
        trainable = [p for p in tape.trainable_params if p < params.size]
        rows, values = [], []
        for m in tape.measurements:
            h, _ = self._hamiltonian(m.obs, wire_order)
            energy, gradient = circuit.energy_and_gradient(h, params, params.size)
            values.append(np.float64(energy))
            row = np.zeros(len(tape.trainable_params))
            row[:len(trainable)] = gradient[trainable]
            rows.append(row)
        result = values[0] if len(values) == 1 else tuple(values)
        jac = np.squeeze(np.array(rows).reshape(len(rows), len(tape.trainable_params)))
        if jac.ndim == 0:
            return result, np.array(jac)
        if jac.ndim == 1:
            return result, tuple(np.array(j) for j in jac)
        return result, tuple(tuple(np.array(j) for j in row) for row in jac)

    def compute_derivatives(self, circuits, execution_config=None):
        """The Jacobian of each circuit's expectation values by the engine's adjoint
        differentiation, one backward pass per expectation value."""
        return tuple(self._jacobian(tape)[1] for tape in circuits)

    def execute_and_compute_derivatives(self, circuits, execution_config=None):
        """The results and the Jacobians of a batch of circuits, from the same passes."""
        pairs = [self._jacobian(tape) for tape in circuits]
        return tuple(p[0] for p in pairs), tuple(p[1] for p in pairs)

    def supports_vjp(self, execution_config=None, circuit=None):
        """As ``supports_derivatives``."""
        return self.supports_derivatives(execution_config, circuit)

    def _vjp(self, tape, cotangent):
        wire_order = self._wire_order(tape)
        circuit, params = self._compile(tape, wire_order)
        trainable = [p for p in tape.trainable_params if p < params.size]
        cot = np.asarray(cotangent, dtype=np.float64)
        if len(tape.measurements) == 1:
            cot = cot[None]
        batched = cot.ndim == 2
        columns = cot.T if batched else cot[None]
        out = []
        for column in columns:
            terms = []
            for weight, m in zip(column, tape.measurements):
                if weight != 0.0:
                    terms.extend((weight * c, t) for c, t in self._hamiltonian(m.obs, wire_order)[1])
            vector = np.zeros(len(tape.trainable_params))
            if terms:
                h = _engine.Hamiltonian.from_terms(terms)
                _, gradient = circuit.energy_and_gradient(h, params, params.size)
                vector[:len(trainable)] = gradient[trainable]
            out.append(vector)
        out = np.array(out)
        if batched:
            return tuple(out[:, j] for j in range(out.shape[1]))
        return tuple(np.array(v) for v in out[0])

    def compute_vjp(self, circuits, cotangents, execution_config=None):
        """The vector-Jacobian product of each circuit: the cotangents weight the measured
        observables into one Hamiltonian, whose adjoint gradient is the product."""
        return tuple(self._vjp(tape, c) for tape, c in zip(circuits, cotangents))

    def execute_and_compute_vjp(self, circuits, cotangents, execution_config=None):
        """The results and the vector-Jacobian products of a batch of circuits."""
        return self.execute(circuits, execution_config), self.compute_vjp(
            circuits, cotangents, execution_config)
