"""Real molecules from OpenFermion through examples/molecules.py, checked against references.

OpenFermion's H2 and LiH (STO-3G) files record the Hartree-Fock energy of each molecule; zelt's
energy of the Hartree-Fock basis state must reproduce it, which also pins down that zelt's
qubit q (bit q of the basis index) is OpenFermion's spin orbital q. Qiskit serves as the
independent reference for other basis states and for the exact ground energy.
"""

import functools
import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse.linalg
from qiskit.quantum_info import SparsePauliOp, Statevector

import zelt

EXAMPLES = Path(__file__).resolve().parents[4] / "examples"


def load_example():
    spec = importlib.util.spec_from_file_location("molecules_example", EXAMPLES / "molecules.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


molecules = load_example()


@functools.lru_cache(maxsize=None)
def molecule_data(name):
    data = molecules.load_molecule(name)
    return data, molecules.qubit_terms(data)


def sparse_pauli_op(terms, n_qubits):
    return SparsePauliOp.from_sparse_list(
        [("".join(f[0] for f in ops.split()), [int(f[1:]) for f in ops.split()], c)
         for c, ops in terms],
        num_qubits=n_qubits,
    )


def qiskit_ground_energy(terms, n_qubits):
    matrix = sparse_pauli_op(terms, n_qubits).to_matrix(sparse=True)
    assert abs(matrix.imag).max() == 0.0
    return float(scipy.sparse.linalg.eigsh(matrix.real, k=1, which="SA")[0][0])


@pytest.fixture(scope="module", params=["H2", "LiH"])
def molecule(request):
    return (request.param, *molecule_data(request.param))


def test_hartree_fock_state_has_the_recorded_energy(molecule):
    name, data, terms = molecule
    hf_index = molecules.hartree_fock_index(data.n_electrons)
    result = zelt.QuantumBrask(data.n_qubits).run(
        molecules.to_pauli_sum(terms), -np.inf, 0, hf_state_idx=hf_index)
    assert result["final_energy"] == pytest.approx(data.hf_energy, abs=1e-8)
    # The electrons on the highest spin orbitals instead (the basis read the other way round)
    # is far from it.
    reversed_index = sum(1 << (data.n_qubits - 1 - q) for q in range(data.n_electrons))
    reversed_energy = molecules.basis_state_energy(terms, data.n_qubits, reversed_index)
    assert abs(reversed_energy - data.hf_energy) > 0.1


def test_basis_state_energies_agree_with_qiskit(molecule):
    name, data, terms = molecule
    n = data.n_qubits
    op = sparse_pauli_op(terms, n)
    rng = np.random.default_rng(7)
    for index in [0, 1, (1 << n) - 1, *rng.integers(0, 1 << n, size=6)]:
        expected = Statevector.from_int(int(index), 1 << n).expectation_value(op).real
        assert molecules.basis_state_energy(terms, n, int(index)) == pytest.approx(
            expected, abs=1e-10), index


def test_example_report_is_consistent_with_exact_diagonalisation(capfd):
    assert molecules.main() == 0
    out = capfd.readouterr().out
    reports = {}
    for name, fields in re.findall(r"^result (\w+): (.*)$", out, flags=re.MULTILINE):
        reports[name] = {k: float(v) for k, v in re.findall(r"(\w+)=(\S+)", fields)}
    assert set(reports) == {"H2", "LiH"}, out
    for name, report in reports.items():
        data, terms = molecule_data(name)
        exact = qiskit_ground_energy(terms, data.n_qubits)
        assert report["exact_ground"] == pytest.approx(exact, abs=1e-9), name
        # The whole-space ground energy is never above full CI, and here equals it.
        assert exact == pytest.approx(data.fci_energy, abs=1e-9), name
        assert report["zelt_hf_energy"] == pytest.approx(data.hf_energy, abs=1e-8), name
        # Variational: no state that a circuit makes lies below the ground energy.
        assert report["final_energy"] >= exact - 1e-9, name
