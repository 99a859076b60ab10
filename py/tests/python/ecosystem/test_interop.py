"""zelt_interop against the real toolkits: OpenFermion, Qiskit and PennyLane.

The molecules are OpenFermion's shipped H2 and LiH (STO-3G) files, which record the Hartree-Fock
and full-CI energies: each toolkit's operator, converted, gives the Hartree-Fock energy from the
Hartree-Fock basis state, and ground_energy gives the full-CI energy (for these two molecules the
lowest eigenvalue over all particle numbers is the full-CI one).
"""

import functools
import os
import re
import subprocess
import sys

import numpy as np
import openfermion
import pennylane as qml
import pytest
import qiskit.qasm3
import scipy.sparse.linalg
from qiskit.quantum_info import SparsePauliOp, Statevector

import zelt
import zelt_interop

from conftest import H2_TERMS, LIH_TERMS

MOLECULES = {"H2": "H2_sto-3g_singlet_0.7414", "LiH": "H1-Li1_sto-3g_singlet_1.45"}


@functools.lru_cache(maxsize=None)
def molecule(name):
    data = openfermion.MolecularData(
        filename=os.path.join(openfermion.config.DATA_DIRECTORY, MOLECULES[name]))
    data.load()
    fermionic = openfermion.get_fermion_operator(data.get_molecular_hamiltonian())
    return data, openfermion.jordan_wigner(fermionic)


# Each toolkit's own object for an OpenFermion qubit operator, built with the toolkit's own
# constructors (so its qubit convention, not ours, decides the layout).
def as_openfermion(qubit_operator, n_qubits):
    return qubit_operator


def as_qiskit(qubit_operator, n_qubits):
    return SparsePauliOp.from_sparse_list(
        [("".join(op for _, op in factors), [q for q, _ in factors], coefficient)
         for factors, coefficient in qubit_operator.terms.items()],
        num_qubits=n_qubits)


def as_pennylane(qubit_operator, n_qubits):
    return qml.qchem.import_operator(qubit_operator)


TOOLKITS = {
    "openfermion": (as_openfermion, zelt_interop.from_openfermion),
    "qiskit": (as_qiskit, zelt_interop.from_qiskit),
    "pennylane": (as_pennylane, zelt_interop.from_pennylane),
}


@pytest.mark.parametrize("name", MOLECULES)
@pytest.mark.parametrize("toolkit", TOOLKITS)
def test_molecule_gives_the_recorded_hartree_fock_and_full_ci_energies(toolkit, name):
    data, qubit_operator = molecule(name)
    build, convert = TOOLKITS[toolkit]
    operator = build(qubit_operator, data.n_qubits)
    hamiltonian = convert(operator)
    assert type(hamiltonian) is zelt.PauliSum
    # Jordan-Wigner puts spin orbital p on qubit p: the n lowest occupied is basis index 2**n - 1.
    hf_index = (1 << data.n_electrons) - 1
    result = zelt.QuantumBrask(data.n_qubits).run(hamiltonian, -np.inf, 0, hf_state_idx=hf_index)
    assert result["final_energy"] == pytest.approx(data.hf_energy, abs=1e-8)
    assert zelt_interop.ground_energy(operator) == pytest.approx(data.fci_energy, abs=1e-8)


def zelt_basis_energies(hamiltonian, n_qubits):
    return [zelt.QuantumBrask(n_qubits).run(hamiltonian, -np.inf, 0, hf_state_idx=i)["final_energy"]
            for i in range(1 << n_qubits)]


# 0.5 Z1 + 0.25 Z2: the energy of basis state b tells bits 1 and 2 of b apart. Qiskit labels are
# little-endian (the last letter is qubit 0).
NUMBERING = [
    ("openfermion", lambda: openfermion.QubitOperator("Z1", 0.5)
     + openfermion.QubitOperator("Z2", 0.25)),
    ("qiskit", lambda: SparsePauliOp.from_list([("IZI", 0.5), ("ZII", 0.25)])),
    ("pennylane", lambda: qml.Hamiltonian([0.5, 0.25], [qml.PauliZ(1), qml.PauliZ(2)])),
]


@pytest.mark.parametrize("toolkit, build", NUMBERING, ids=[t for t, _ in NUMBERING])
def test_qubit_numbering_follows_the_toolkit(toolkit, build):
    hamiltonian = TOOLKITS[toolkit][1](build())
    expected = [0.5 * (1 - 2 * (b >> 1 & 1)) + 0.25 * (1 - 2 * (b >> 2 & 1)) for b in range(8)]
    assert zelt_basis_energies(hamiltonian, 3) == expected


@pytest.mark.parametrize("n_qubits", [5, 9])
def test_ground_energy_of_complex_matrices_matches_qiskit(n_qubits):
    # Odd Y counts give imaginary matrix entries; 5 and 9 qubits take the dense and the sparse
    # eigensolver. The reference diagonalises Qiskit's own matrix of the operator.
    # A Z Z chain in fields along X and Y, with random strengths: a gapped ground state, which
    # the sparse solver finds in few steps.
    rng = np.random.default_rng(n_qubits)
    chain = [([q, q + 1], "ZZ") for q in range(n_qubits - 1)]
    fields = [([q], letter) for q in range(n_qubits) for letter in "XY"]
    operator = SparsePauliOp.from_sparse_list(
        [(letters, qubits, rng.uniform(0.2, 1.0)) for qubits, letters in chain + fields],
        num_qubits=n_qubits)
    matrix = operator.to_matrix(sparse=True)
    assert abs(matrix.imag).max() > 0.1
    expected = scipy.sparse.linalg.eigsh(matrix, k=1, which="SA")[0][0]
    assert zelt_interop.ground_energy(operator) == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("operator, expected", [
    (openfermion.QubitOperator("", -2.5), -2.5),
    (openfermion.QubitOperator(), 0.0),
    (qml.PauliZ(4), -1.0),
    (SparsePauliOp.from_list([("II", 3.0)]), 3.0),
], ids=["identity", "zero", "lone-pauli", "qiskit-identity"])
def test_ground_energy_edge_cases(operator, expected):
    assert zelt_interop.ground_energy(operator) == pytest.approx(expected, abs=1e-12)


# A coefficient with an imaginary part: (toolkit, operator, the term's name in the message).
COMPLEX = [
    ("openfermion", lambda z: openfermion.QubitOperator("X0 X1", z), "X0 X1"),
    ("qiskit", lambda z: SparsePauliOp.from_list([("XX", z)]), "XX"),
    ("pennylane", lambda z: qml.Hamiltonian([z], [qml.PauliX(0) @ qml.PauliX(1)]), "X(0) @ X(1)"),
]


@pytest.mark.parametrize("toolkit, build, term", COMPLEX, ids=[t for t, _, _ in COMPLEX])
def test_imaginary_parts(toolkit, build, term):
    convert = TOOLKITS[toolkit][1]
    with pytest.raises(ValueError, match="imaginary") as error:
        convert(build(0.5 + 1e-3j))
    assert term in str(error.value)
    with pytest.raises(ValueError, match="imaginary"):
        zelt_interop.ground_energy(build(0.5 + 1e-3j))
    # Rounding noise of up to 1e-12 of the coefficient is dropped and the real part kept: from the
    # Hadamard start <++|X0 X1|++> = 1.
    hamiltonian = convert(build(0.5 + 4e-13j))
    assert zelt.QuantumBrask(2).run(hamiltonian, -np.inf, 0)["final_energy"] == pytest.approx(
        0.5, abs=1e-15)
    assert zelt_interop.ground_energy(build(0.5 + 4e-13j)) == pytest.approx(-0.5, abs=1e-12)


@pytest.mark.parametrize("function, argument", [
    (zelt_interop.from_openfermion, SparsePauliOp.from_list([("Z", 1.0)])),
    (zelt_interop.from_openfermion, "X0"),
    (zelt_interop.from_qiskit, openfermion.QubitOperator("Z0")),
    (zelt_interop.from_pennylane, openfermion.QubitOperator("Z0")),
    (zelt_interop.ground_energy, zelt.PauliSum.h2()),
    (zelt_interop.ground_energy, None),
])
def test_wrong_operator_types_are_refused(function, argument):
    with pytest.raises(TypeError):
        function(argument)


@pytest.mark.parametrize("operator, message", [
    (qml.PauliX("a"), "wire 'a'"),
    (qml.PauliX(0) @ qml.PauliZ(-1), "wire -1"),
    (qml.Hamiltonian([1.0], [qml.PauliZ(1.5)]), "wire 1.5"),
    (qml.Hadamard(0) + qml.PauliZ(1), "not a single Pauli string"),
])
def test_pennylane_wires_must_be_qubit_indices(operator, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        zelt_interop.from_pennylane(operator)


@pytest.mark.parametrize("function, package", [
    (zelt_interop.from_openfermion, "openfermion"),
    (zelt_interop.from_qiskit, "qiskit"),
    (zelt_interop.from_pennylane, "pennylane"),
    (zelt_interop.ground_energy, "scipy"),
])
def test_a_missing_toolkit_is_named(monkeypatch, function, package):
    # A None entry in sys.modules makes the import fail as if the package were not installed.
    monkeypatch.setitem(sys.modules, package, None)
    hint = 'pip install "zelt-quantum[interop]"'
    with pytest.raises(ImportError, match=f"'{package}'.*{re.escape(hint)}"):
        function(openfermion.QubitOperator("Z0"))


def test_import_needs_no_toolkit():
    # A fresh interpreter in which the toolkits cannot be imported: zelt_interop still imports,
    # and importing it loads none of them.
    code = """
import sys
blocked = ["openfermion", "qiskit", "pennylane", "scipy", "numpy"]
for name in blocked:
    sys.modules[name] = None
import zelt_interop
for name in blocked:
    del sys.modules[name]
print(sorted(name for name in blocked if name in sys.modules), zelt_interop.__all__)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == ("[] ['from_openfermion', 'from_qiskit', 'from_pennylane', "
                          "'ground_energy', 'quiet', 'with_start_state']\n")


def test_quiet_in_a_script():
    # A script's sys.stdout is descriptor 1: what print buffered before the body still comes out,
    # what it buffers inside is flushed into /dev/null with the run's lines.
    code = """
import zelt, zelt_interop
print("before")
with zelt_interop.quiet():
    zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), -10.0, 3)
    print("inside")
print("after")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "before\nafter\n"


def test_quiet_silences_descriptor_one_and_restores_it(capfd):
    before = os.fstat(1)
    descriptors = len(os.listdir("/proc/self/fd"))
    os.write(1, b"before\n")
    with zelt_interop.quiet():
        zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), -10.0, 3)
        os.write(1, b"raw inside\n")
    os.write(1, b"after\n")
    assert capfd.readouterr().out == "before\nafter\n"
    assert (os.fstat(1).st_dev, os.fstat(1).st_ino) == (before.st_dev, before.st_ino)
    assert len(os.listdir("/proc/self/fd")) == descriptors


def test_quiet_restores_descriptor_one_on_an_exception_and_nests(capfd):
    with pytest.raises(KeyError):
        with zelt_interop.quiet():
            with zelt_interop.quiet():
                os.write(1, b"inner\n")
            os.write(1, b"outer\n")
            raise KeyError("body failed")
    os.write(1, b"restored\n")
    assert capfd.readouterr().out == "restored\n"


# Threads inside quiet() at once, each nesting once and searching: they enter in the order of
# their numbers and leave in the order given (all at once when None). In a child interpreter: a
# descriptor 1 left on /dev/null would silence the test runner itself.
QUIET_THREADS = """
import os, threading, zelt, zelt_interop
count, order = {count}, {order}
entered = [threading.Event() for _ in range(count)]
leave = [threading.Event() for _ in range(count)]
def body(k):
    with zelt_interop.quiet():
        entered[k].set()
        with zelt_interop.quiet():
            zelt.QuantumBrask(2).run(zelt.PauliSum.h2(), -10.0, 2)
            print("inside", k)
        leave[k].wait(60)
threads = [threading.Thread(target=body, args=(k,)) for k in range(count)]
for k, t in enumerate(threads):
    t.start()
    if order is not None:
        entered[k].wait(60)
for k in order if order is not None else range(count):
    leave[k].set()
    if order is not None:
        threads[k].join(60)
for t in threads:
    t.join(60)
assert not any(t.is_alive() for t in threads)
os.write(1, b"after\\n")
print("printed")
"""


@pytest.mark.parametrize("count, order", [
    (2, [0, 1]),  # the first one in leaves first
    (2, [1, 0]),  # the first one in leaves last
    (8, None),
])
def test_quiet_restores_descriptor_one_after_threads_overlap(count, order):
    code = QUIET_THREADS.format(count=count, order=order)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "after\nprinted\n"


# (built-in model, qubits, start basis state): each run adds a CX after six unchanged energies.
RUNS = [(H2_TERMS, 2, 2), (H2_TERMS, 2, 3), (LIH_TERMS, 4, 12), (LIH_TERMS, 4, 5)]


def qiskit_energy(qasm, terms, n_qubits):
    operator = SparsePauliOp.from_sparse_list(
        [("".join(f[0] for f in ops.split()), [int(f[1:]) for f in ops.split()], c)
         for ops, c in terms], num_qubits=n_qubits)
    return Statevector(qiskit.qasm3.loads(qasm)).expectation_value(operator).real


@pytest.mark.parametrize("terms, n_qubits, index", RUNS)
def test_with_start_state_simulates_to_the_run_energy(terms, n_qubits, index):
    hamiltonian = zelt.PauliSum.h2() if terms is H2_TERMS else zelt.PauliSum.lih()
    result = zelt.QuantumBrask(n_qubits).run(hamiltonian, -np.inf, 10, hf_state_idx=index)
    assert "cx q[0], q[1];" in result["qasm"]
    full = zelt_interop.with_start_state(result["qasm"], index)
    assert qiskit_energy(full, terms, n_qubits) == pytest.approx(result["final_energy"], abs=1e-12)
    # Without the start state the circuit acts on |0...0> instead.
    assert abs(qiskit_energy(result["qasm"], terms, n_qubits) - result["final_energy"]) > 1e-3


def test_with_start_state_text():
    qasm = zelt.QuantumBrask(3).run(zelt.PauliSum(), -np.inf, 7, hf_state_idx=5)["qasm"]
    assert zelt_interop.with_start_state(qasm, 5) == (
        'OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[3] q;\nbit[3] c;\n\n'
        "x q[0];\nx q[2];\ncx q[0], q[1];\n")
    assert zelt_interop.with_start_state(qasm, 0) == qasm


@pytest.mark.parametrize("qasm, index, error", [
    ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\nbit[2] c;\n\n', 4, ValueError),
    ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\nbit[2] c;\n\n', -1, ValueError),
    ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[0] q;\nbit[0] c;\n\n', 1, ValueError),
    ("OPENQASM 2.0;\nqreg q[2];\n", 1, ValueError),
    ('OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\nbit[2] c;\n\n', 1.0, TypeError),
    (b"OPENQASM 3.0;\n", 1, TypeError),
])
def test_with_start_state_refuses(qasm, index, error):
    with pytest.raises(error):
        zelt_interop.with_start_state(qasm, index)
