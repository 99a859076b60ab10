"""zelt_vqe.adapt: H2 and LiH to chemical accuracy of the exact energy of their electron count,
its result's circuit checked in Qiskit, its record of the run, its output, its reproducibility
and its refusals of bad input."""

import dataclasses

import numpy as np
import openfermion
import pytest
from qiskit.quantum_info import Statevector

import zelt_vqe

import vqe_reference as ref

STEP_FIELDS = ["step", "num_operators", "operator", "energy", "max_gradient",
               "optimizer_iterations", "energy_evaluations", "gradient_evaluations", "seconds",
               "gradient_norm", "variance", "optimizer_success", "optimizer_message"]


def run(name, **options):
    terms, n, ne, *_ = ref.molecule(name)
    steps = []
    options.setdefault("verbose", False)
    result = zelt_vqe.adapt(terms, n, ne, callback=steps.append, **options)
    return result, steps


@pytest.fixture(scope="module")
def lih():
    return run("LiH")


@pytest.fixture(scope="module")
def h2():
    return run("H2")


def exact(name):
    terms, n, ne, *_ = ref.molecule(name)
    return ref.dense_ground_energy(terms, n, ne)


@pytest.mark.parametrize("name", ["H2", "LiH"])
def test_reaches_chemical_accuracy_and_converges(name, request):
    result, _ = request.getfixturevalue(name.lower())
    error = result.energy - exact(name)
    # Variational: never below the exact energy of the sector, and within chemical accuracy.
    assert -1e-9 < error < ref.CHEMICAL_ACCURACY
    assert result.converged is True
    assert len(result.operators) >= 1


@pytest.mark.parametrize("name", ["H2", "LiH"])
def test_result_describes_its_own_circuit(name, request):
    result, _ = request.getfixturevalue(name.lower())
    terms, n, ne, *_ = ref.molecule(name)
    assert (result.num_qubits, result.num_electrons, result.hf_state_idx) == (n, ne, 2**ne - 1)
    pool = dict(zelt_vqe.pool("fermionic", n, ne))
    # The operators are pool labels, each added once, with their pool generators.
    assert len(set(result.operators)) == len(result.operators)
    assert all(label in pool for label in result.operators)
    assert len(result.generators) == len(result.operators)
    for label, generator in zip(result.operators, result.generators):
        assert ref.same_generator(generator, pool[label]), label
    assert isinstance(result.parameters, np.ndarray)
    assert result.parameters.shape == (len(result.operators),)
    # The energy is the ansatz's energy at the parameters, and the dense reference's.
    ansatz = zelt_vqe.Ansatz(n, 2**ne - 1, [pool[label] for label in result.operators])
    assert ansatz.energy(terms, result.parameters) == pytest.approx(result.energy, abs=1e-12)
    psi = ref.ansatz_state(n, 2**ne - 1, [pool[label] for label in result.operators],
                           result.parameters)
    assert ref.expectation(ref.molecule_matrix(name), psi) == pytest.approx(result.energy, abs=1e-10)
    # Stopped because every pool gradient at the final state is below the tolerance.
    h_matrix = ref.molecule_matrix(name)
    largest = max(abs(ref.commutator_gradient(h_matrix, ref.operator_sparse(g, n), psi))
                  for g in pool.values())
    assert largest < 1e-3


# LiH's whole search: a circuit of some 2,400 cx gates.
@pytest.mark.parametrize("name", ["H2", "LiH"])
def test_qasm_simulated_by_qiskit_gives_the_energy(name, request):
    result, _ = request.getfixturevalue(name.lower())
    assert result.qasm.lstrip().startswith("OPENQASM 3.0;")
    circuit = ref.qiskit_circuit(result.qasm)
    assert {i.operation.name for i in circuit.data} <= ref.STDGATES
    state = np.asarray(Statevector(circuit).data)
    assert ref.expectation(ref.molecule_matrix(name), state) == pytest.approx(result.energy, abs=1e-8)
    assert result.cnot_count == circuit.count_ops().get("cx", 0)
    assert result.cnot_count > 0


@pytest.mark.parametrize("name", ["H2", "LiH"])
def test_history_and_callback_record_every_step(name, request):
    result, steps = request.getfixturevalue(name.lower())
    history = list(result.history)
    assert history, "no step recorded"
    # The callback got each step's record, in order, and nothing else.
    assert steps == history
    for k, record in enumerate(history):
        assert all(hasattr(record, field) for field in STEP_FIELDS), record
        assert record.max_gradient >= 0 and record.seconds >= 0
        assert record.energy_evaluations >= 0 and record.gradient_evaluations >= 0
        assert record.optimizer_iterations >= 0
    # The operators named by the records are the result's, in the order added, and each
    # record counts the operators it has.
    named = [r.operator for r in history if r.operator is not None]
    assert named == list(result.operators)
    added = 0
    for before, record in zip([None] + history, history):
        if record.operator is not None:
            added += 1
            # It was added because the pool's gradients before it were not yet small.
            assert before.gradient_norm >= zelt_vqe.DEFAULT_GRADIENT_NORM_TOLERANCE
        assert record.num_operators == added
    # The first operator was chosen by the largest gradient at the start.
    assert history[1].max_gradient == history[0].max_gradient
    assert [r.step for r in history] == sorted(r.step for r in history)
    assert len({r.step for r in history}) == len(history)
    # Re-optimising from the previous optimum never raises the energy.
    energies = [r.energy for r in history]
    assert all(b <= a + 1e-10 for a, b in zip(energies, energies[1:]))
    assert history[-1].energy == pytest.approx(result.energy, abs=1e-12)
    # The totals cover every step's evaluations (and may count work outside the steps, such as
    # the start state's energy).
    assert result.energy_evaluations >= sum(r.energy_evaluations for r in history)
    assert result.gradient_evaluations >= sum(r.gradient_evaluations for r in history)
    assert result.seconds >= sum(r.seconds for r in history) - 1e-6


def test_result_is_a_frozen_dataclass_with_a_readable_repr(h2):
    result, _ = h2
    assert dataclasses.is_dataclass(result)
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.energy = 0.0
    text = repr(result)
    assert text.startswith("AdaptResult(") and "energy" in text
    assert all(dataclasses.is_dataclass(r) for r in result.history)


def test_first_operator_has_the_largest_pool_gradient_at_hartree_fock(lih):
    result, _ = lih
    terms, n, ne, *_ = ref.molecule("LiH")
    psi = ref.basis_vector(n, 2**ne - 1)
    h_matrix = ref.molecule_matrix("LiH")
    gradients = {label: abs(ref.commutator_gradient(h_matrix, ref.operator_sparse(g, n), psi))
                 for label, g in zelt_vqe.pool("fermionic", n, ne)}
    assert gradients[result.operators[0]] == pytest.approx(max(gradients.values()), abs=1e-9)
    assert result.history[0].max_gradient == pytest.approx(max(gradients.values()), abs=1e-9)


def test_two_runs_give_the_same_operators_and_bits(lih):
    first, _ = lih
    second, _ = run("LiH")
    assert second.operators == first.operators
    assert second.parameters.tobytes() == first.parameters.tobytes()
    assert second.energy == first.energy
    assert second.qasm == first.qasm
    assert [r.energy for r in second.history] == [r.energy for r in first.history]
    assert [r.max_gradient for r in second.history] == [r.max_gradient for r in first.history]


def test_ties_go_to_the_first_operator_in_pool_order():
    terms, n, ne, *_ = ref.molecule("H2")
    double = ref.fermionic_generator((0, 1), (2, 3))
    pool = [("single", ref.fermionic_generator((0,), (2,))), ("first", double), ("second", double)]
    result = zelt_vqe.adapt(terms, n, ne, pool=pool, verbose=False)
    assert result.operators[0] == "first"
    assert "second" not in result.operators[:1]


def test_operator_budget_stops_unconverged(lih):
    full, _ = lih
    assert len(full.operators) > 2
    result, steps = run("LiH", max_operators=2)
    assert result.converged is False
    assert result.operators == full.operators[:2]
    assert result.energy > full.energy


def test_energy_criterion_stops_at_the_first_step_within_tolerance(lih):
    full, _ = lih
    target = exact("LiH")
    tolerance = 5e-3
    result, _ = run("LiH", reference_energy=target, energy_tolerance=tolerance)
    assert result.converged is True
    assert result.energy - target < tolerance
    k = len(result.operators)
    assert 1 <= k <= len(full.operators)
    # One operator fewer was not yet within the tolerance (else the search would stop there).
    if k > 1:
        shorter, _ = run("LiH", reference_energy=target, energy_tolerance=tolerance,
                         max_operators=k - 1)
        assert shorter.energy - target >= tolerance


@pytest.mark.parametrize("pool", ["fermionic", "qubit-excitation", "qubit"])
def test_h2_reaches_chemical_accuracy_with_every_pool(pool):
    result, _ = run("H2", pool=pool)
    assert abs(result.energy - exact("H2")) < ref.CHEMICAL_ACCURACY
    labels = [label for label, _ in zelt_vqe.pool(pool, 4, 2)]
    assert set(result.operators) <= set(labels)


def test_verbose_prints_one_line_per_step_through_sys_stdout(capsys):
    terms, n, ne, *_ = ref.molecule("H2")
    result = zelt_vqe.adapt(terms, n, ne)
    out, err = capsys.readouterr()
    lines = [line for line in out.splitlines() if line.strip()]
    # A line per step, then the reason it stopped.
    assert len(lines) == len(result.history) + 1, out
    assert lines[-1].startswith("adapt stopped: gradient_norm_tolerance"), out


def test_verbose_false_prints_nothing(capfd):
    # Captured at the file descriptors: nothing from Python nor from compiled code.
    terms, n, ne, *_ = ref.molecule("H2")
    zelt_vqe.adapt(terms, n, ne, verbose=False)
    assert capfd.readouterr() == ("", "")


def complex_qubit_operator():
    op = openfermion.QubitOperator("Z0", 0.5) + openfermion.QubitOperator("X0 Y1", 0.25j)
    return op


BAD_INPUTS = [
    # (id, hamiltonian, num_qubits, num_electrons, options)
    ("hamiltonian-beyond-register", [(1.0, "Z0"), (0.5, "X1 Z4")], 4, 2, {}),
    ("more-electrons-than-qubits", [(1.0, "Z0 Z1")], 4, 5, {}),
    ("negative-electrons", [(1.0, "Z0 Z1")], 4, -1, {}),
    ("unknown-pool", [(1.0, "Z0 Z1")], 4, 2, {"pool": "bosonic"}),
    ("complex-coefficient", [(1.0, "Z0"), (0.5j, "X0 Y1")], 4, 2, {}),
    ("complex-qubit-operator", complex_qubit_operator(), 4, 2, {}),
    ("non-commuting-pool-generator", [(1.0, "Z0 Z1")], 4, 2,
     {"pool": [("bad", [(1.0, "X0"), (1.0, "Z0")])]}),
]


@pytest.mark.parametrize("hamiltonian, num_qubits, num_electrons, options",
                         [pytest.param(*row[1:], id=row[0]) for row in BAD_INPUTS])
def test_bad_input_is_refused_before_any_output(capsys, hamiltonian, num_qubits, num_electrons,
                                                 options):
    steps = []
    with pytest.raises(ValueError) as info:
        zelt_vqe.adapt(hamiltonian, num_qubits, num_electrons, callback=steps.append,
                       verbose=True, **options)
    assert str(info.value).strip()
    assert steps == []
    assert capsys.readouterr() == ("", "")
