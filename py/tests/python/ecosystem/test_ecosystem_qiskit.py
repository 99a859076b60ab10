"""The OpenQASM 3 text of real runs, read back by Qiskit.

Each run's `qasm` is loaded with qiskit.qasm3.loads and simulated with Qiskit's Statevector from
the run's own start basis state; the energy of that state under the same terms, as a
SparsePauliOp, must be zelt's final_energy. Qiskit, like zelt, has qubit q as bit q of the basis
index.
"""

import functools
import importlib.util
from pathlib import Path

import pytest
import qiskit.qasm3
from qiskit.quantum_info import SparsePauliOp, Statevector

import zelt

EXAMPLES = Path(__file__).resolve().parents[4] / "examples"

MIXED = [
    (1.5, ""),
    (0.3, "X0 Y1 Y2"),
    (-0.7, "Z0 Z2"),
    (0.25, "Y0 Y1"),
    (0.4, "X2"),
    (-0.2, "Z1"),
    (0.1, "Z1 Z0"),
]


@functools.lru_cache(maxsize=None)
def molecule_terms(name):
    spec = importlib.util.spec_from_file_location("molecules_example", EXAMPLES / "molecules.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.qubit_terms(module.load_molecule(name))


def sparse_pauli_op(terms, n_qubits):
    return SparsePauliOp.from_sparse_list(
        [("".join(f[0] for f in ops.split()), [int(f[1:]) for f in ops.split()], c)
         for c, ops in terms],
        num_qubits=n_qubits,
    )


# (terms, qubits, start basis state or None for the Hadamard start, iterations)
RUNS = {
    "mixed-hadamard-start": (lambda: MIXED, 3, None, 40),
    "mixed-from-101": (lambda: MIXED, 3, 0b101, 40),
    "mixed-from-011": (lambda: MIXED, 3, 0b011, 33),
    "H2-from-hartree-fock": (lambda: molecule_terms("H2"), 4, 0b0011, 40),
    "LiH-from-hartree-fock": (lambda: molecule_terms("LiH"), 12, 0b1111, 25),
}


@pytest.mark.parametrize("name", RUNS)
def test_qiskit_reproduces_the_final_energy(name):
    make_terms, n, start, iters = RUNS[name]
    terms = make_terms()
    hamiltonian = zelt.PauliSum()
    for coefficient, ops in terms:
        hamiltonian.add_term(coefficient, ops)
    result = zelt.QuantumBrask(n).run(hamiltonian, -1e9, iters, hf_state_idx=start)

    circuit = qiskit.qasm3.loads(result["qasm"])
    assert circuit.num_qubits == n
    assert circuit.size() == result["gate_count"]
    # The runs are long enough for the strategy to have appended entangling gates.
    assert circuit.count_ops().get("cx", 0) >= 1, result["qasm"]

    state = Statevector.from_int(0 if start is None else start, 1 << n).evolve(circuit)
    energy = state.expectation_value(sparse_pauli_op(terms, n)).real
    assert energy == pytest.approx(result["final_energy"], abs=1e-12)
