"""zelt_qiskit.Estimator against Qiskit's own StatevectorEstimator."""

import subprocess
import sys

import numpy as np
import pytest
from qiskit import QuantumCircuit, transpile
from qiskit.circuit import Parameter, ParameterVector
from qiskit.circuit.library import PauliEvolutionGate, efficient_su2
from qiskit.circuit.random import random_circuit
from qiskit.exceptions import QiskitError
from qiskit.primitives import BaseEstimatorV2, StatevectorEstimator
from qiskit.quantum_info import SparsePauliOp, random_pauli_list

from zelt_qiskit import Estimator


def test_zelt_and_zelt_vqe_import_neither_toolkit():
    code = ("import sys, zelt, zelt_vqe; "
            "print(sorted(m for m in ('pennylane', 'qiskit') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "[]\n"


def _observables(n, count, seed):
    rng = np.random.default_rng(seed)
    return [SparsePauliOp(random_pauli_list(n, 4, seed=seed + k, phase=False), rng.normal(size=4))
            for k in range(count)]


def _both(pubs, **options):
    ours = Estimator(**options).run(pubs).result()
    ref = StatevectorEstimator(**options).run(pubs).result()
    return ours, ref


@pytest.mark.parametrize("seed", range(12))
def test_random_circuits_match_statevector_estimator(seed):
    # Qiskit's random circuits draw from its whole standard gate library, up to 4 qubits a gate:
    # gates outside the engine's set go through their definitions.
    n = 2 + seed % 5
    circuit = random_circuit(n, 8, max_operands=4, seed=seed)
    ours, ref = _both([(circuit, _observables(n, 3, seed))])
    np.testing.assert_allclose(ours[0].data.evs, ref[0].data.evs, atol=1e-10)


def _gate_circuits():
    a, b, c = Parameter("a"), Parameter("b"), Parameter("c")
    cases = {
        "one-qubit": lambda q: (q.x(0), q.y(1), q.z(2), q.h(0), q.s(1), q.sdg(2), q.t(0),
                                q.tdg(1), q.sx(2), q.sxdg(0), q.id(1)),
        "rotations": lambda q: (q.rx(a, 0), q.ry(2 * b - 0.3, 1), q.rz(-c, 2), q.p(a + 1, 0),
                                q.u(a, b, c, 1), q.append(_u2(b, c), [2])),
        "two-qubit": lambda q: (q.cx(2, 0), q.cy(0, 1), q.cz(1, 2), q.swap(0, 2), q.iswap(2, 1),
                                q.rxx(a, 0, 1), q.ryy(b, 2, 0), q.rzz(c, 1, 2), q.rzx(a, 2, 0)),
        "controlled": lambda q: (q.crx(a, 0, 2), q.cry(b, 1, 0), q.crz(c, 2, 1), q.cp(a, 1, 2),
                                 q.ccx(2, 0, 1), q.cswap(1, 2, 0)),
        "nonlinear": lambda q: (q.rx(a * b, 0), q.ry(a.sin(), 1), q.r(a, b, 2)),
        "evolution": lambda q: (
            q.append(PauliEvolutionGate(SparsePauliOp(["XXY", "ZZI", "YYY"], [0.5, -0.2, 0.1]),
                                        time=2 * a + 0.5), [0, 1, 2]),
            q.append(PauliEvolutionGate(SparsePauliOp(["XZ", "ZY", "YX"], [0.4, 0.3, 0.2]),
                                        time=b), [2, 0])),
    }
    return cases


def _u2(phi, lam):
    from qiskit.circuit.library import U2Gate

    return U2Gate(phi, lam)


@pytest.mark.parametrize("name", sorted(_gate_circuits()))
def test_gates_match_statevector_estimator(name):
    circuit = QuantumCircuit(3)
    # A start that is no basis state, so that every gate acts on every amplitude.
    for q in range(3):
        circuit.u(0.3 + q, 0.7 * q, -0.4, q)
    circuit.cx(0, 1)
    circuit.cx(1, 2)
    _gate_circuits()[name](circuit)
    values = np.random.default_rng(3).uniform(-np.pi, np.pi, size=(4, circuit.num_parameters))
    pub = (circuit, _observables(3, 5, 11), values[:, None, :])
    ours, ref = _both([pub])
    assert ours[0].data.evs.shape == (4, 5)
    np.testing.assert_allclose(ours[0].data.evs, ref[0].data.evs, atol=1e-10)


def test_broadcasting_and_seeded_precision():
    circuit = efficient_su2(4, reps=2)
    values = np.random.default_rng(8).normal(size=(3, 1, circuit.num_parameters))
    observables = [SparsePauliOp(["XXZI", "IZZY"], [0.3, 0.7]), SparsePauliOp("ZIIZ")]
    ours, ref = _both([(circuit, observables, values)])
    assert ours[0].data.evs.shape == (3, 2) and np.all(ours[0].data.stds == 0)
    np.testing.assert_allclose(ours[0].data.evs, ref[0].data.evs, atol=1e-10)
    # The draws of precision > 0 come from the same stream as the reference's, so the values
    # match it; the same seed gives the same bits.
    noisy, noisy_ref = _both([(circuit, observables, values, 0.05)], seed=17)
    np.testing.assert_allclose(noisy[0].data.evs, noisy_ref[0].data.evs, atol=1e-10)
    again = Estimator(seed=17).run([(circuit, observables, values, 0.05)]).result()
    assert np.array_equal(noisy[0].data.evs, again[0].data.evs)
    assert np.all(noisy[0].data.stds == 0.05)
    assert noisy[0].metadata["target_precision"] == 0.05
    assert not np.allclose(noisy[0].data.evs, ours[0].data.evs, atol=1e-4)


def test_non_commuting_evolution_runs_its_qiskit_synthesis():
    # An evolution whose terms do not commute is its definition (Qiskit's product formula), as on
    # hardware or after transpiling; StatevectorEstimator alone exponentiates the matrix.
    t = Parameter("t")
    circuit = QuantumCircuit(2)
    circuit.h(0)
    circuit.append(PauliEvolutionGate(SparsePauliOp(["XZ", "ZX", "YI"], [0.4, 0.3, 0.2]), time=t),
                   [0, 1])
    observables = _observables(2, 3, 4)
    ours = Estimator().run([(circuit, observables, [0.8])]).result()[0].data.evs
    ref = StatevectorEstimator().run([(transpile(circuit, basis_gates=["u", "cx"]), observables,
                                       [0.8])]).result()[0].data.evs
    np.testing.assert_allclose(ours, ref, atol=1e-10)


def test_run_precision_default_and_several_pubs():
    theta = ParameterVector("t", 2)
    circuit = QuantumCircuit(2)
    circuit.ry(theta[0], 0)
    circuit.cx(0, 1)
    circuit.rx(theta[1], 1)
    estimator = Estimator(default_precision=0.1, seed=2)
    assert isinstance(estimator, BaseEstimatorV2)
    result = estimator.run([(circuit, "ZZ", [0.2, 0.3]), (circuit, ["XI", "IY"], [0.1, 0.9])],
                           precision=0.0).result()
    assert len(result) == 2 and result.metadata == {"version": 2}
    ref = StatevectorEstimator().run([(circuit, "ZZ", [0.2, 0.3]),
                                      (circuit, ["XI", "IY"], [0.1, 0.9])]).result()
    for ours, theirs in zip(result, ref):
        np.testing.assert_allclose(ours.data.evs, theirs.data.evs, atol=1e-12)


def test_a_changed_circuit_is_compiled_anew():
    circuit = QuantumCircuit(1)
    circuit.h(0)
    estimator = Estimator()
    assert abs(estimator.run([(circuit, "X")]).result()[0].data.evs) == pytest.approx(1.0)
    circuit.z(0)
    assert estimator.run([(circuit, "X")]).result()[0].data.evs == pytest.approx(-1.0)
    theta = Parameter("t")
    rotated = QuantumCircuit(1)
    rotated.ry(theta, 0)
    assert estimator.run([(rotated, "Z", [0.0])]).result()[0].data.evs == pytest.approx(1.0)
    rotated.assign_parameters({theta: np.pi}, inplace=True)
    assert estimator.run([(rotated, "Z")]).result()[0].data.evs == pytest.approx(-1.0)


@pytest.mark.parametrize("build, match", [
    (lambda q: q.measure_all(), "unitary circuits only"),
    (lambda q: q.reset(0), "unitary circuits only"),
])
def test_non_unitary_circuits_raise(build, match):
    circuit = QuantumCircuit(2)
    circuit.h(0)
    build(circuit)
    with pytest.raises(QiskitError, match=match):
        Estimator().run([(circuit, "ZZ")]).result()


def test_same_input_same_bits():
    circuit = random_circuit(5, 10, max_operands=3, seed=99)
    observables = _observables(5, 4, 1)
    first = Estimator().run([(circuit, observables)]).result()[0].data.evs
    again = Estimator().run([(circuit, observables)]).result()[0].data.evs
    assert np.array_equal(first, again)


def test_vqe_of_qiskit_algorithms_reaches_the_ground_energy():
    from qiskit_algorithms import VQE, NumPyMinimumEigensolver
    from qiskit_algorithms.optimizers import SLSQP

    hamiltonian = SparsePauliOp(["ZZI", "XIX", "IXI", "YYZ", "IIZ"], [1.0, 0.4, 0.3, 0.2, -0.5])
    ansatz = efficient_su2(3, reps=3)
    vqe = VQE(Estimator(), ansatz, SLSQP(maxiter=500),
              initial_point=np.linspace(0.1, 0.5, ansatz.num_parameters))
    found = vqe.compute_minimum_eigenvalue(hamiltonian).eigenvalue.real
    exact = NumPyMinimumEigensolver().compute_minimum_eigenvalue(hamiltonian).eigenvalue.real
    assert abs(found - exact) < 1e-5


def _sparse(terms, n):
    """A SparsePauliOp of (coefficient, "X0 Z1") pairs."""
    return SparsePauliOp.from_sparse_list(
        [("".join(t[0] for t in text.split()), [int(t[1:]) for t in text.split()], c)
         for c, text in terms], num_qubits=n).simplify()


def test_adapt_vqe_on_h2_matches_statevector_estimator():
    import os

    import openfermion
    from qiskit.circuit.library import EvolvedOperatorAnsatz
    from qiskit_algorithms import VQE, AdaptVQE
    from qiskit_algorithms.optimizers import L_BFGS_B

    import zelt_vqe

    path = os.path.join(openfermion.config.DATA_DIRECTORY, "H2_sto-3g_singlet_0.7414")
    molecule = openfermion.MolecularData(filename=path)
    molecule.load()
    operator = openfermion.jordan_wigner(molecule.get_molecular_hamiltonian())
    hamiltonian = _sparse([(float(np.real(c)), " ".join(f"{p}{q}" for q, p in factors))
                           for factors, c in operator.terms.items()], 4)
    pool = [_sparse(generator, 4) for _, generator in zelt_vqe.pool("fermionic", 4, 2)]
    start = QuantumCircuit(4)
    start.x([0, 1])
    energies = []
    for estimator in (Estimator(), StatevectorEstimator()):
        ansatz = EvolvedOperatorAnsatz(pool, initial_state=start)
        adapt = AdaptVQE(VQE(estimator, ansatz, L_BFGS_B()), gradient_threshold=1e-5)
        energies.append(adapt.compute_minimum_eigenvalue(hamiltonian).eigenvalue.real)
    exact = zelt_vqe.ground_energy(operator, 4, 2)
    assert abs(energies[0] - energies[1]) < 1e-8
    assert abs(energies[0] - exact) < 1e-6
