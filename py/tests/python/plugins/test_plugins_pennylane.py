"""The PennyLane device zelt.qubit against PennyLane's own default.qubit and dense matrices."""

import os
import subprocess
import sys

import numpy as np
import pytest

import pennylane as qml

# The device is written against PennyLane 0.45's device interface, which needs Python 3.11; the
# older interpreters' environments hold an older PennyLane.
if tuple(int(p) for p in qml.__version__.split(".")[:2]) < (0, 45):
    pytest.skip(f"zelt.qubit needs PennyLane 0.45 or later, this is {qml.__version__}",
                allow_module_level=True)

from pennylane import numpy as pnp  # noqa: E402
from pennylane.exceptions import DeviceError, QuantumFunctionError  # noqa: E402

RNG = np.random.default_rng(20270104)


def _angles(k):
    return [float(a) for a in RNG.uniform(-np.pi, np.pi, size=k)]


# Every native operation (and the adjoint of each), with parameters drawn once.
NATIVE_OPS = [
    lambda: qml.Identity(0), lambda: qml.PauliX(1), lambda: qml.PauliY(0), lambda: qml.PauliZ(2),
    lambda: qml.Hadamard(1), lambda: qml.S(0), lambda: qml.T(2), lambda: qml.SX(1),
    lambda: qml.CNOT([2, 0]), lambda: qml.CY([0, 1]), lambda: qml.CZ([1, 2]),
    lambda: qml.SWAP([0, 2]), lambda: qml.ISWAP([2, 1]), lambda: qml.Toffoli([1, 2, 0]),
    lambda: qml.CSWAP([2, 0, 1]), lambda: qml.RX(*_angles(1), 0), lambda: qml.RY(*_angles(1), 1),
    lambda: qml.RZ(*_angles(1), 2), lambda: qml.Rot(*_angles(3), 1),
    lambda: qml.U1(*_angles(1), 0), lambda: qml.U2(*_angles(2), 2),
    lambda: qml.U3(*_angles(3), 1), lambda: qml.PhaseShift(*_angles(1), 2),
    lambda: qml.ControlledPhaseShift(*_angles(1), [2, 0]), lambda: qml.CRX(*_angles(1), [0, 2]),
    lambda: qml.CRY(*_angles(1), [1, 0]), lambda: qml.CRZ(*_angles(1), [2, 1]),
    lambda: qml.IsingXX(*_angles(1), [0, 1]), lambda: qml.IsingYY(*_angles(1), [2, 0]),
    lambda: qml.IsingZZ(*_angles(1), [1, 2]), lambda: qml.IsingXY(*_angles(1), [0, 2]),
    lambda: qml.MultiRZ(*_angles(1), [0, 1, 2]), lambda: qml.PauliRot(*_angles(1), "XIY", [2, 0, 1]),
    lambda: qml.SingleExcitation(*_angles(1), [0, 2]),
    lambda: qml.SingleExcitationPlus(*_angles(1), [1, 2]),
    lambda: qml.SingleExcitationMinus(*_angles(1), [2, 0]),
    lambda: qml.DoubleExcitation(*_angles(1), [0, 1, 2, 3]),
    lambda: qml.DoubleExcitationPlus(*_angles(1), [3, 1, 0, 2]),
    lambda: qml.DoubleExcitationMinus(*_angles(1), [0, 2, 1, 3]),
    lambda: qml.OrbitalRotation(*_angles(1), [0, 1, 2, 3]),
    lambda: qml.GlobalPhase(*_angles(1), wires=[1]),
    lambda: qml.FermionicSingleExcitation(*_angles(1), wires=[0, 1, 2, 3]),
    lambda: qml.FermionicSingleExcitation(*_angles(1), wires=[1, 2]),
    lambda: qml.FermionicDoubleExcitation(*_angles(1), wires1=[0, 1], wires2=[2, 3]),
    lambda: qml.FermionicDoubleExcitation(*_angles(1), wires1=[0, 1, 2], wires2=[3, 4]),
]


def _unitary_on(device, op, wires):
    """The device's matrix of op, column by column: each basis state through BasisState."""
    n = len(wires)
    columns = []
    for index in range(2**n):
        bits = [(index >> (n - 1 - k)) & 1 for k in range(n)]

        @qml.qnode(device)
        def column():
            qml.BasisState(np.array(bits), wires=wires)
            qml.apply(op)
            return qml.state()

        columns.append(column())
    return np.array(columns).T


@pytest.mark.parametrize("adjoint", [False, True], ids=["op", "adjoint"])
@pytest.mark.parametrize("make", NATIVE_OPS, ids=lambda m: m().name + str(len(m().wires)))
def test_native_operations_are_their_matrices(make, adjoint):
    op = make()
    if adjoint:
        op = qml.adjoint(op)
    wires = list(range(max(3, max(op.wires) + 1 if op.wires else 0)))
    dev = qml.device("zelt.qubit", wires=wires)
    # Run natively, not decomposed by PennyLane.
    assert dev.preprocess_transforms()((qml.tape.QuantumScript([op], [qml.state()]),))[0][
        0].operations == [op]
    got = _unitary_on(dev, op, wires)
    np.testing.assert_allclose(got, qml.matrix(op, wire_order=wires), atol=1e-12)


def _circuit(x, hamiltonian):
    qml.BasisState(np.array([1, 1, 0, 0, 0]), wires=range(5))
    qml.Hadamard(4)
    qml.DoubleExcitation(x[0], wires=[0, 1, 2, 3])
    qml.CRot(x[1], x[2], x[3], wires=[4, 0])  # decomposed by PennyLane
    qml.Rot(x[3], x[1], x[0], wires=2)
    qml.adjoint(qml.SingleExcitation(x[2], wires=[1, 3]))
    qml.CNOT([3, 4])
    qml.IsingXY(x[1] * 0.5, wires=[4, 1])
    qml.U3(x[0], x[1], x[2], wires=3)
    qml.FermionicDoubleExcitation(x[3], wires1=[0, 1], wires2=[2, 3, 4])
    return qml.expval(hamiltonian)


HAMILTONIAN = (0.4 * qml.Z(0) @ qml.Z(1) - 0.3 * qml.X(2) @ qml.Y(4) + 0.2 * qml.Y(1)
               + 0.7 * qml.Z(3) @ qml.X(0) @ qml.Z(4) - 1.5 * qml.Identity(0))


@pytest.mark.parametrize("device_vjp", [False, True])
def test_energy_and_adjoint_gradient_match_default_qubit(device_vjp):
    x = pnp.array([0.41, -1.23, 0.77, 2.05], requires_grad=True)
    ours = qml.QNode(_circuit, qml.device("zelt.qubit", wires=5), diff_method="adjoint",
                     device_vjp=device_vjp)
    ref = qml.QNode(_circuit, qml.device("default.qubit", wires=5), diff_method="backprop")
    assert abs(ours(x, HAMILTONIAN) - ref(x, HAMILTONIAN)) < 1e-12
    np.testing.assert_allclose(qml.grad(ours)(x, HAMILTONIAN), qml.grad(ref)(x, HAMILTONIAN),
                               atol=1e-12)


def test_uccsd_template_matches_default_qubit():
    # qml.UCCSD prepares its basis state with X gates (which become the engine's start) and runs
    # the Jordan-Wigner excitations natively.
    singles, doubles = qml.qchem.excitations(2, 6)
    s_wires, d_wires = qml.qchem.excitations_to_wires(singles, doubles)
    hf = qml.qchem.hf_state(2, 6)

    def circuit(x):
        qml.UCCSD(x, wires=range(6), s_wires=s_wires, d_wires=d_wires, init_state=hf)
        return qml.expval(0.3 * qml.Z(0) @ qml.Z(3) + 0.2 * qml.X(1) @ qml.X(4) - 0.1 * qml.Y(5))

    x = pnp.array(np.linspace(-0.4, 0.5, len(singles) + len(doubles)), requires_grad=True)
    ours = qml.QNode(circuit, qml.device("zelt.qubit", wires=6), diff_method="adjoint")
    ref = qml.QNode(circuit, qml.device("default.qubit", wires=6), diff_method="backprop")
    assert abs(ours(x) - ref(x)) < 1e-12
    np.testing.assert_allclose(qml.grad(ours)(x), qml.grad(ref)(x), atol=1e-12)


def test_best_picks_the_adjoint_gradient():
    dev = qml.device("zelt.qubit", wires=2)
    config = qml.devices.ExecutionConfig(gradient_method="best")
    tape = qml.tape.QuantumScript([qml.RX(0.3, 0)], [qml.expval(qml.Z(0))])
    assert dev.setup_execution_config(config, tape).gradient_method == "adjoint"
    # With shots or a measurement that is not an expectation value, PennyLane falls back to
    # the parameter shift.
    for other in (qml.tape.QuantumScript([qml.RX(0.3, 0)], [qml.probs()]),
                  qml.tape.QuantumScript([qml.RX(0.3, 0)], [qml.expval(qml.Z(0))], shots=10)):
        assert not dev.supports_derivatives(config, other)


def test_jacobian_of_several_measurements_and_wire_labels():
    wires = ["a", -1, -2]  # -1 and -2 share a Python hash

    def circuit(x):
        qml.RY(x[0], "a")
        qml.CNOT(["a", -1])
        qml.RX(x[1], -2)
        qml.CRZ(x[0], wires=[-2, -1])
        return qml.expval(qml.Z(-1)), qml.expval(qml.Z(-2)), qml.expval(qml.X("a") @ qml.Y(-2))

    x = pnp.array([0.6, -0.4], requires_grad=True)
    ours = qml.QNode(circuit, qml.device("zelt.qubit", wires=wires), diff_method="adjoint")
    ref = qml.QNode(circuit, qml.device("default.qubit", wires=wires), diff_method="backprop")
    np.testing.assert_allclose(ours(x), ref(x), atol=1e-12)
    np.testing.assert_allclose(qml.jacobian(lambda v: qml.math.stack(ours(v)))(x),
                               qml.jacobian(lambda v: qml.math.stack(ref(v)))(x), atol=1e-12)


def _measured(x):
    qml.StatePrep(np.array([0.6, 0.0, 0.48j, 0.64]), wires=[0, 2])  # decomposed by PennyLane
    qml.RX(x, 1)
    qml.CNOT([1, 0])
    qml.Toffoli([0, 1, 2])
    return (qml.var(qml.X(0) @ qml.Z(1)), qml.probs(wires=[2, 0]), qml.state(),
            qml.expval(qml.Hermitian(np.array([[1.0, 0.3j], [-0.3j, -0.5]]), wires=1)),
            qml.expval(qml.Projector([1, 0], wires=[0, 2])), qml.density_matrix(wires=[1]))


@pytest.mark.parametrize("start", [
    lambda: qml.StatePrep(np.array([0, 0, 0, 0, 0, -1j, 0, 0]), wires=[0, 1, 2]),
    lambda: qml.BasisState(np.array([1, 0, 1]), wires=[2, 0, 1]),
], ids=["state-prep-basis-vector", "basis-state"])
def test_basis_starts_run_natively_with_their_phase(start):
    def circuit():
        qml.apply(start())
        qml.Hadamard(1)
        return qml.state()

    dev = qml.device("zelt.qubit", wires=3)
    assert isinstance(qml.workflow.construct_tape(qml.QNode(circuit, dev), level="device")()[0],
                      type(start()))
    np.testing.assert_allclose(qml.QNode(circuit, dev)(),
                               qml.QNode(circuit, qml.device("default.qubit", wires=3))(),
                               atol=1e-12)


def test_other_measurements_match_default_qubit():
    ours = qml.QNode(_measured, qml.device("zelt.qubit", wires=3))(0.37)
    ref = qml.QNode(_measured, qml.device("default.qubit", wires=3))(0.37)
    for a, b in zip(ours, ref):
        np.testing.assert_allclose(a, b, atol=1e-12)


def test_mid_circuit_measurements_are_deferred():
    def circuit(x):
        qml.RX(x, 0)
        m = qml.measure(0)
        qml.cond(m, qml.RY)(0.8, 1)
        return qml.expval(qml.Z(1)), qml.probs(op=m)

    ours = qml.QNode(circuit, qml.device("zelt.qubit", wires=3))(1.1)
    ref = qml.QNode(circuit, qml.device("default.qubit", wires=3))(1.1)
    np.testing.assert_allclose(ours[0], ref[0], atol=1e-12)
    np.testing.assert_allclose(ours[1], ref[1], atol=1e-12)


def _sampled(x):
    qml.RX(x, 0)
    qml.CNOT([0, 1])
    qml.RY(0.4, 2)
    return (qml.sample(wires=[0, 1, 2]), qml.counts(wires=[0, 2]),
            qml.expval(qml.X(2) + 0.5 * qml.Z(0) @ qml.Z(1)), qml.var(qml.Y(1)))


def test_samples_follow_the_seed():
    def run(seed):
        dev = qml.device("zelt.qubit", wires=3, seed=seed)
        return qml.set_shots(qml.QNode(_sampled, dev), 2000)(0.9)

    first, again, other = run(11), run(11), run(12)
    np.testing.assert_array_equal(first[0], again[0])
    assert first[1] == again[1] and first[2] == again[2] and first[3] == again[3]
    assert not np.array_equal(first[0], other[0])
    exact = qml.set_shots(qml.QNode(_sampled, qml.device("default.qubit", wires=3, seed=1)),
                          20000)(0.9)
    assert abs(first[2] - exact[2]) < 0.1 and abs(first[3] - exact[3]) < 0.1
    # Each sample row is a basis state the circuit reaches: qubits 0 and 1 agree.
    assert np.all(first[0][:, 0] == first[0][:, 1])


def test_shot_vectors():
    dev = qml.device("zelt.qubit", wires=2, seed=5)

    @qml.set_shots(shots=[100, (10, 3)])
    @qml.qnode(dev)
    def circuit():
        qml.Hadamard(0)
        return qml.expval(qml.Z(0)), qml.sample(wires=[0])

    result = circuit()
    assert len(result) == 4
    assert [np.shape(r[1]) for r in result] == [(100, 1), (10, 1), (10, 1), (10, 1)]


def test_same_input_same_bits():
    x = pnp.array([0.41, -1.23, 0.77, 2.05], requires_grad=True)
    values = []
    for _ in range(2):
        qnode = qml.QNode(_circuit, qml.device("zelt.qubit", wires=5), diff_method="adjoint")
        values.append((qnode(x, HAMILTONIAN), qml.grad(qnode)(x, HAMILTONIAN)))
    assert values[0][0] == values[1][0]
    assert np.array_equal(values[0][1], values[1][1])


@pytest.mark.parametrize("make, error, match", [
    (lambda dev: qml.QNode(lambda: (qml.RX(0.1, 0), qml.probs())[-1], dev, diff_method="adjoint"),
     QuantumFunctionError, "does not support adjoint"),
    (lambda dev: qml.set_shots(qml.QNode(lambda: (qml.RX(0.1, 0), qml.expval(qml.Z(0)))[-1],
                                         dev, diff_method="adjoint"), 10),
     QuantumFunctionError, "does not support adjoint"),
    (lambda dev: qml.QNode(lambda: (qml.RX(0.1, 5), qml.expval(qml.Z(0)))[-1], dev),
     qml.wires.WireError, "not found on the device"),
])
def test_errors(make, error, match):
    dev = qml.device("zelt.qubit", wires=2)
    with pytest.raises(error, match=match):
        make(dev)()


def test_unknown_device_option():
    dev = qml.device("zelt.qubit", wires=1)
    with pytest.raises(DeviceError, match="device option"):
        dev.setup_execution_config(qml.devices.ExecutionConfig(device_options={"fast": True}))


def test_adaptive_optimizer_on_h2():
    symbols = ["H", "H"]
    geometry = pnp.array([[0.0, 0.0, -0.6614], [0.0, 0.0, 0.6614]], requires_grad=False)
    hamiltonian, qubits = qml.qchem.molecular_hamiltonian(qml.qchem.Molecule(symbols, geometry))
    singles, doubles = qml.qchem.excitations(2, qubits)
    pool = ([qml.DoubleExcitation(0.0, wires=w) for w in doubles]
            + [qml.SingleExcitation(0.0, wires=w) for w in singles])
    hf = qml.qchem.hf_state(2, qubits)

    def run(name):
        @qml.qnode(qml.device(name, wires=qubits), diff_method="adjoint")
        def circuit():
            qml.BasisState(hf, wires=range(qubits))
            return qml.expval(hamiltonian)

        optimizer = qml.optimize.AdaptiveOptimizer()
        for _ in range(3):
            circuit, energy, gradient = optimizer.step_and_cost(circuit, pool)
        return energy

    exact = min(np.linalg.eigvalsh(qml.matrix(hamiltonian)))
    energy = run("zelt.qubit")
    assert abs(energy - run("default.qubit")) < 1e-9
    assert abs(energy - exact) < 1e-5


@pytest.mark.parametrize("options", [[], ["--shots=10000"]], ids=["analytic", "shots"])
def test_pennylane_device_suite(options):
    # PennyLane's own test suite for devices, in a process of its own; its skips are listed and
    # explained in docs/plugins.md.
    from pennylane.devices.tests import get_device_tests

    out = subprocess.run(
        [sys.executable, "-m", "pytest", get_device_tests(), "--device=zelt.qubit", *options,
         "--no-flaky-report", "-q", "-p", "no:cacheprovider", "-p", "no:xdist"],
        capture_output=True, text=True, timeout=600, cwd=os.path.dirname(get_device_tests()))
    assert out.returncode == 0, out.stdout[-4000:] + out.stderr[-2000:]
    assert " failed" not in out.stdout.splitlines()[-1]
