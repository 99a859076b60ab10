"""zelt_vqe.Ansatz: its states against matrix exponentials of dense generators, its energies
against dense expectation values for every accepted Hamiltonian form, and its OpenQASM 3 text
simulated by Qiskit."""

import zlib

import numpy as np
import openfermion
import pennylane as qml
import pytest
from qiskit.quantum_info import SparsePauliOp, Statevector

import zelt
import zelt_vqe

import vqe_reference as ref

# Four qubits of an 8-qubit register low, in the middle, high, and spread with gaps (so that the
# fermionic Z strings cover qubits outside the excitation); and the top of a 14-qubit register.
PLACEMENTS = {
    "low": (8, (0, 1, 2, 3)),
    "middle": (8, (2, 3, 4, 5)),
    "high": (8, (4, 5, 6, 7)),
    "spread": (8, (0, 3, 4, 7)),
    "wide": (14, (1, 6, 12, 13)),
}
KINDS = sorted(ref.generator_kinds(0, 1, 2, 3))


def gate_cases():
    for place, (n, qubits) in PLACEMENTS.items():
        for kind in KINDS:
            if n > 8 and kind not in ("rotation", "fermionic-double", "qubit-double",
                                      "several-masks"):
                continue
            yield pytest.param(n, qubits, kind, id=f"{kind}-{place}")


def mixing_layer(n, rng):
    """Y then X rotations on every qubit: a generic complex product state to start a gate from."""
    generators = [[(1.0, f"Y{q}")] for q in range(n)] + [[(1.0, f"X{q}")] for q in range(n)]
    return generators, list(rng.uniform(-np.pi, np.pi, size=2 * n))


def mixed_state(n, start, theta):
    """The mixing layer's state from basis state `start`, a qubit at a time: the Kronecker product
    of exp(-i x X) exp(-i y Y) on each qubit's bit (qubit 0 the lowest bit of the index)."""
    psi = np.ones(1, dtype=complex)
    for q in range(n):
        y, x = theta[q], theta[n + q]
        rot_y = np.array([[np.cos(y), -np.sin(y)], [np.sin(y), np.cos(y)]])
        rot_x = np.array([[np.cos(x), -1j * np.sin(x)], [-1j * np.sin(x), np.cos(x)]])
        psi = np.kron(rot_x @ rot_y @ ref.basis_vector(1, (start >> q) & 1), psi)
    return psi


@pytest.mark.parametrize("start", ["basis", "superposition"])
@pytest.mark.parametrize("n, qubits, kind", list(gate_cases()))
def test_gate_state_matches_matrix_exponential(n, qubits, kind, start):
    rng = np.random.default_rng(zlib.crc32(f"{n} {qubits} {kind} {start}".encode()))
    generator = ref.generator_kinds(*qubits)[kind]
    # A random start, with the excitation's "occupied" pair set and its "virtual" pair clear,
    # so that the gate moves amplitude and the Z strings read random bits in between.
    others = int(rng.integers(0, 1 << n)) & ~sum(1 << q for q in qubits)
    hf = others | 1 << qubits[0] | 1 << qubits[1]
    generators, theta = ([], []) if start == "basis" else mixing_layer(n, rng)
    generators = generators + [generator]
    theta = theta + [float(rng.uniform(-np.pi, np.pi))]

    ansatz = zelt_vqe.Ansatz(n, hf, generators)
    state = ansatz.state(theta)
    # The start from the product form of the mixing layer, the gate by its matrix exponential.
    expected = ref.apply_gate(generator, theta[-1], ref.basis_vector(n, hf) if start == "basis"
                              else mixed_state(n, hf, theta), n)
    assert isinstance(state, np.ndarray)
    assert state.dtype == np.complex128 and state.shape == (2**n,)
    np.testing.assert_allclose(state, expected, atol=1e-10, rtol=0)


def test_ansatz_properties_and_zero_angles_give_the_start_state():
    generators = list(ref.generator_kinds(0, 1, 2, 3).values())
    ansatz = zelt_vqe.Ansatz(5, 19, generators)
    assert (ansatz.num_qubits, ansatz.hf_state_idx, ansatz.num_parameters) == (5, 19, len(generators))
    # Only the identity string's global phase (angle 0 -> none) could move the basis state.
    np.testing.assert_allclose(ansatz.state(np.zeros(len(generators))), ref.basis_vector(5, 19),
                               atol=1e-14, rtol=0)


def test_empty_ansatz_is_the_basis_state():
    terms, n, ne, _, hf_energy = ref.molecule("H2")
    ansatz = zelt_vqe.Ansatz(n, 2**ne - 1, [])
    assert ansatz.num_parameters == 0
    np.testing.assert_array_equal(ansatz.state([]), ref.basis_vector(n, 3))
    energy, gradient = ansatz.energy_and_gradient(terms, [])
    assert energy == pytest.approx(hf_energy, abs=1e-10)
    assert gradient.shape == (0,)


# --- Energies ----------------------------------------------------------------------------------

def pauli_sum(terms):
    ps = zelt.PauliSum()
    for c, t in terms:
        ps.add_term(c, t)
    return ps


def hamiltonian_forms(terms, n):
    """Every form a hamiltonian argument accepts, each from the same (coefficient, text) terms."""
    def qubit_operator():
        op = openfermion.QubitOperator()
        for c, t in terms:
            op += openfermion.QubitOperator(t, c)
        return op

    def sparse_pauli_op():
        return SparsePauliOp.from_sparse_list(
            [("".join(l for _, l in ref.factors(t)), [q for q, _ in ref.factors(t)], c)
             for c, t in terms], num_qubits=n)

    def pennylane_op():
        return qml.qchem.import_operator(qubit_operator())

    return {
        "list": lambda: list(terms),
        "PauliSum": lambda: pauli_sum(terms),
        "Hamiltonian": lambda: zelt_vqe.Hamiltonian(list(terms)),
        "Hamiltonian-of-PauliSum": lambda: zelt_vqe.Hamiltonian(pauli_sum(terms)),
        "QubitOperator": qubit_operator,
        "SparsePauliOp": sparse_pauli_op,
        "pennylane": pennylane_op,
    }


H2_TERMS, H2_N, H2_NE, H2_FCI, H2_HF = ref.molecule("H2")
H2_GENERATORS = [g for _, g in ref.expected_pool("fermionic", H2_N, H2_NE)]


@pytest.mark.parametrize("form", sorted(hamiltonian_forms(H2_TERMS, H2_N)))
def test_energy_matches_dense_expectation_for_every_hamiltonian_form(form):
    hamiltonian = hamiltonian_forms(H2_TERMS, H2_N)[form]()
    ansatz = zelt_vqe.Ansatz(H2_N, 3, H2_GENERATORS)
    matrix = ref.molecule_matrix("H2")
    for theta in ([0.0, 0.0, 0.0], [0.1, -0.2, 0.3], [1.3, 2.0, -0.7]):
        psi = ref.ansatz_state(H2_N, 3, H2_GENERATORS, theta)
        assert ansatz.energy(hamiltonian, theta) == pytest.approx(
            ref.expectation(matrix, psi), abs=1e-12)
        # The energy alone and the energy given with the gradient are the same double.
        energy, _ = ansatz.energy_and_gradient(hamiltonian, theta)
        assert energy == ansatz.energy(hamiltonian, theta)


def test_hamiltonian_object_reports_terms_and_highest_qubit():
    h = zelt_vqe.Hamiltonian([(0.5, "Z0"), (-0.25, "X3 Y5"), (1.0, "Y1")])
    assert (h.num_terms, h.max_qubit) == (3, 5)
    assert zelt_vqe.Hamiltonian([(2.0, "")]).max_qubit == -1
    assert zelt_vqe.Hamiltonian(pauli_sum([(1.0, "Z7")])).max_qubit == 7


def test_energy_of_a_mixed_ansatz_on_a_random_hamiltonian():
    n = 8
    terms = ref.random_pauli_terms(n, 40, seed=3)
    hf, generators, theta = ref.random_ansatz(n, seed=4, gates=16)
    psi = ref.ansatz_state(n, hf, generators, theta)
    ansatz = zelt_vqe.Ansatz(n, hf, generators)
    expected = ref.expectation(ref.operator_sparse(terms, n), psi)
    assert ansatz.energy(terms, theta) == pytest.approx(expected, abs=1e-11)
    assert ansatz.energy(zelt_vqe.Hamiltonian(terms), np.asarray(theta)) == pytest.approx(
        expected, abs=1e-11)


@pytest.mark.parametrize("name", ["H2", "LiH"])
def test_start_energy_is_the_recorded_hartree_fock_energy(name):
    terms, n, ne, _, hf_energy = ref.molecule(name)
    generators = [g for _, g in ref.expected_pool("fermionic", n, ne)]
    ansatz = zelt_vqe.Ansatz(n, 2**ne - 1, generators)
    assert ansatz.energy(terms, np.zeros(len(generators))) == pytest.approx(hf_energy, abs=1e-9)


def test_lih_energy_at_random_angles_matches_dense_expectation():
    terms, n, ne, _, _ = ref.molecule("LiH")
    generators = [g for _, g in ref.expected_pool("fermionic", n, ne)]
    theta = np.random.default_rng(11).uniform(-0.2, 0.2, size=len(generators))
    psi = ref.ansatz_state(n, 2**ne - 1, generators, theta)
    ansatz = zelt_vqe.Ansatz(n, 2**ne - 1, generators)
    assert ansatz.energy(zelt_vqe.Hamiltonian(terms), theta) == pytest.approx(
        ref.expectation(ref.molecule_matrix("LiH"), psi), abs=1e-10)
    np.testing.assert_allclose(ansatz.state(theta), psi, atol=1e-10, rtol=0)


# --- OpenQASM 3 --------------------------------------------------------------------------------

@pytest.mark.parametrize("n, seed", [(4, 1), (6, 2), (9, 3)])
def test_qasm_of_a_random_ansatz_simulated_by_qiskit_gives_its_state(n, seed):
    hf, generators, theta = ref.random_ansatz(n, seed=seed, gates=14)
    ansatz = zelt_vqe.Ansatz(n, hf, generators)
    text = ansatz.qasm(theta)
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    assert lines[0] == "OPENQASM 3.0;"
    assert 'include "stdgates.inc";' in lines
    assert f"qubit[{n}] q;" in lines
    circuit = ref.qiskit_circuit(text)
    used = {instruction.operation.name for instruction in circuit.data}
    assert used <= ref.STDGATES, used - ref.STDGATES
    state = ansatz.state(theta)
    np.testing.assert_allclose(state, ref.ansatz_state(n, hf, generators, theta), atol=1e-10, rtol=0)
    assert ref.equal_up_to_phase(ref.qiskit_state(text), state, atol=1e-9)


def test_qasm_starts_with_the_start_state_x_gates():
    generators = [ref.fermionic_generator((0, 1), (4, 5)), [(0.5, "X2 Y3")]]
    ansatz = zelt_vqe.Ansatz(6, 0b100011, generators)
    # At zero angles the circuit is the start state's x gates (and rotations by nothing, "rz(0)").
    assert ref.equal_up_to_phase(ref.qiskit_state(ansatz.qasm([0.0, 0.0]), "reference"),
                                 ref.basis_vector(6, 0b100011), atol=1e-12)
    # Every kind of line the writer emits, negative and tiny angles among them, is read alike by
    # the reference reader and the native one that the other tests use.
    text = ansatz.qasm([-0.3, 5e-8])
    body = text.splitlines()[3:]
    assert {line.split(" ")[0].split("(")[0] for line in body} == {"x", "h", "s", "sdg", "cx", "rz"}
    angles = [line[3:line.index(")")] for line in body if line.startswith("rz(")]
    assert any(a.startswith("-0.") for a in angles) and any(a.startswith("0.0000000") for a in angles)
    circuit = ref.qiskit_circuit(text, "reference")
    np.testing.assert_allclose(np.asarray(Statevector(circuit).data), ref.qiskit_state(text),
                               atol=1e-12, rtol=0)
    x_targets = []
    for instruction in circuit.data:
        if instruction.operation.name != "x":
            break
        x_targets.append(circuit.find_bit(instruction.qubits[0]).index)
    assert sorted(x_targets) == [0, 1, 5]


def test_qasm_of_lih_excitations_simulated_by_qiskit():
    terms, n, ne, _, _ = ref.molecule("LiH")
    pool = ref.expected_pool("fermionic", n, ne)
    # The singles and doubles reaching the highest spin orbitals: the longest Z strings.
    generators = [g for label, g in pool if label.endswith(("11", "10,11", "9,11"))][:8]
    theta = np.random.default_rng(5).uniform(-1, 1, size=len(generators))
    ansatz = zelt_vqe.Ansatz(n, 2**ne - 1, generators)
    assert ref.equal_up_to_phase(ref.qiskit_state(ansatz.qasm(theta)), ansatz.state(theta),
                                 atol=1e-9)
