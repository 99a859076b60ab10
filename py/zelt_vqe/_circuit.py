"""Gate circuits of the toolkit plugins (zelt_pennylane, zelt_qiskit) on the engine.

A toolkit's gate is a product of Pauli-generator exponentials exp(-i a G) times a global phase,
each angle a = offset + scale * p affine in one of the circuit's parameters p (or constant). A
circuit is compiled into an ``Ansatz`` with one engine gate per exponential, built once per
distinct sequence of generators and reused for every parameter value; the angles, the phase and
the chain rule back to the circuit's parameters are numpy arithmetic on small vectors.

Nothing here imports a toolkit: the plugins turn their gates into ``GateSpec`` lists.
"""

from __future__ import annotations

import numpy as np

from . import _engine
from ._ansatz import Ansatz

# A gate of a plugin's circuit: the generator's (coefficient, text) pairs on the register's qubits,
# the index of the parameter its angle follows (-1 for a constant angle), and angle =
# offset + scale * parameter.
GateSpec = tuple  # (terms: tuple[(float, str), ...], parameter: int, scale: float, offset: float)

# A cache of compiled objects that forgets everything once it holds this many, so that a long
# run over ever new circuits keeps a bounded amount of memory.
_CACHE_LIMIT = 4096


class _Cache(dict):
    def put(self, key, value):
        if len(self) >= _CACHE_LIMIT:
            self.clear()
        self[key] = value
        return value


class CircuitCompiler:
    """Compiles gate lists into ``Circuit`` objects, with caches of the engine generators and
    ansatz structures it has built (one compiler per plugin device or estimator)."""

    __slots__ = ("_generators", "_structures", "_hamiltonians")

    def __init__(self):
        self._generators = _Cache()
        self._structures = _Cache()
        self._hamiltonians = _Cache()

    def generator(self, terms, num_qubits):
        key = (terms, num_qubits)
        found = self._generators.get(key)
        if found is None:
            found = self._generators.put(key, _engine.Generator(list(terms), num_qubits))
        return found

    def hamiltonian(self, key, terms):
        """The engine Hamiltonian of (coefficient, text) pairs, cached under ``key`` (a hashable
        name of the operator that made them, or the terms themselves)."""
        found = self._hamiltonians.get(key)
        if found is None:
            found = self._hamiltonians.put(key, _engine.Hamiltonian.from_terms(list(terms)))
        return found

    def circuit(self, num_qubits, start, gates, phase_terms=()):
        """A ``Circuit`` of ``gates`` (GateSpec tuples, applied in order) on the basis state
        ``start`` of ``num_qubits`` qubits. ``phase_terms`` lists (parameter, scale, offset)
        triples whose angles add up to the global phase exp(i phase)."""
        key = (num_qubits, start, tuple(g[0] for g in gates))
        ansatz = self._structures.get(key)
        if ansatz is None:
            generators = [self.generator(g[0], num_qubits) for g in gates]
            ansatz = self._structures.put(key, Ansatz(num_qubits, start, generators))
        return Circuit(ansatz, gates, phase_terms)


class Circuit:
    """A compiled gate circuit: ``theta(params)`` gives the engine's angles for the circuit's
    parameter values, ``gradient(g)`` folds the engine's per-gate gradient back onto them."""

    __slots__ = ("ansatz", "_refs", "_scales", "_offsets", "_phase_refs", "_phase_scales",
                 "_phase_offset")

    def __init__(self, ansatz, gates, phase_terms):
        self.ansatz = ansatz
        self._refs = np.array([g[1] for g in gates], dtype=np.intp)
        self._scales = np.array([g[2] for g in gates], dtype=np.float64)
        self._offsets = np.array([g[3] for g in gates], dtype=np.float64)
        self._phase_refs = np.array([p[0] for p in phase_terms], dtype=np.intp)
        self._phase_scales = np.array([p[1] for p in phase_terms], dtype=np.float64)
        self._phase_offset = float(sum(p[2] for p in phase_terms))

    @staticmethod
    def _extended(params):
        # A trailing 0 that the constant gates (parameter -1) read.
        out = np.zeros(len(params) + 1)
        out[:-1] = params
        return out

    def theta(self, params):
        p = self._extended(params)
        return self._offsets + self._scales * p[self._refs]

    def phase(self, params):
        p = self._extended(params)
        return self._phase_offset + float(np.dot(self._phase_scales, p[self._phase_refs]))

    def state(self, params):
        """The state, global phase included, as a complex array of 2**num_qubits amplitudes."""
        psi = self.ansatz.state(self.theta(params))
        phase = self.phase(params)
        if phase != 0.0:
            psi *= np.exp(1j * phase)
        return psi

    def energy(self, hamiltonian, params):
        return self.ansatz.energy(hamiltonian, self.theta(params))

    def energy_and_gradient(self, hamiltonian, params, num_params):
        """The energy and its gradient with respect to the circuit's ``num_params`` parameters."""
        energy, per_gate = self.ansatz.energy_and_gradient(hamiltonian, self.theta(params))
        return energy, self.gradient(per_gate, num_params)

    def gradient(self, per_gate, num_params):
        weights = self._scales * per_gate
        return np.bincount(self._refs + 1, weights=weights, minlength=num_params + 1)[1:]
