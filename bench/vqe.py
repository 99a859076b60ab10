"""The variational benchmark: zelt_vqe against PennyLane Lightning (and Qiskit's adaptive search
where it installs) on molecules in the STO-3G basis, every peer in the same run on the same
machine with the same thread counts, each measured process pinned to its own CPUs. Writes
docs/vqe-benchmarks.md, .png and .json.

    python bench/vqe.py              # in .venv-bench, or: bash bench/run.sh --vqe
    python bench/vqe.py --quick      # light molecules only, into build-bench/vqe-quick/

Cases: the energy and the full gradient of a fixed ansatz (every single and double excitation
on the Hartree-Fock state, fixed small random angles); the exact sector energy; the adaptive
search per molecule and pool, with its error, circuit size, evaluations, time and peak memory;
PennyLane's adaptive loop on the same Hamiltonian and the same qubit-excitation pool. Each
measurement runs in a process of its own (`--job`), started by the scheduler here on CPUs of
the set this process was given.
"""
from __future__ import annotations

import argparse
import datetime
import importlib.metadata
import json
import math
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "examples"))
import run as suite  # noqa: E402  (the suite's machine description and log lines)
from adapt_molecules import CHEMICAL_ACCURACY, MOLECULES, molecule_hamiltonian  # noqa: E402

DOCS = ROOT / "docs"
# The CPUs this process may run on; every job is pinned to CPUs of this set.
ALLOWED = sorted(os.sched_getaffinity(0))
MIB = 2**20
# Fixed angles of the gradient case: uniform in [-ANGLE, ANGLE], from this seed.
ANGLE, SEED = 0.1, 7
# The gradient case's multi-threaded row.
MULTI_THREADS = 6
PACKAGES = ["zelt-quantum", "pennylane", "pennylane-lightning", "qiskit", "qiskit-algorithms",
            "qiskit-nature", "openfermion", "openfermionpyscf", "pyscf", "numpy", "scipy",
            "matplotlib"]


def vm_hwm():
    """This process's peak resident memory in bytes. The same figure as ru_maxrss, but started
    afresh at exec: ru_maxrss keeps the parent's peak across fork and exec."""
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def median_time(fn, repeats):
    """fn's median wall time over `repeats` calls after one warm-up call, and its last result."""
    out = fn()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), times, out


def hamiltonian_of(molecule):
    """The molecule's (qubit operator, qubits, electrons), with PySCF on one OpenMP thread
    whatever the job's thread count: on several, its orbitals' signs vary from run to run, which
    changes the Hamiltonian's terms (not its spectrum) and so the energy at fixed angles."""
    import pyscf.lib

    with pyscf.lib.with_omp_threads(1):
        return molecule_hamiltonian(molecule)


def hartree_fock_bits(qubits, electrons):
    return [1] * electrons + [0] * (qubits - electrons)


def fixed_angles(count):
    import numpy as np

    return np.random.default_rng(SEED).uniform(-ANGLE, ANGLE, count)


# ---------------------------------------------------------------------------------------------
# PennyLane: qml.SingleExcitation and qml.DoubleExcitation are exp(-i phi/2 (...)) rotations
# between the occupied and the virtual qubits without Jordan-Wigner's parity, the circuit of
# zelt's "qubit-excitation" generators with phi = -2 theta (zelt's gate is exp(-i theta G),
# G = i (T - T^dagger), which sends an occupied i to +sin(theta) on a; PennyLane's gate sends it
# to -sin(phi / 2)). The qnodes below take zelt's theta, so that gradients and tolerances are in
# the same units on both sides.


def pennylane_setup(operator, qubits):
    import pennylane as qml

    hamiltonian = qml.from_openfermion(operator, wires=list(range(qubits)))
    device = qml.device("lightning.qubit", wires=qubits)
    return qml, hamiltonian, device


def pennylane_gate(qml, excitation, theta):
    if len(excitation) == 2:
        qml.SingleExcitation(-2 * theta, wires=excitation)
    else:
        qml.DoubleExcitation(-2 * theta, wires=excitation)


def pennylane_excitations(qml, qubits, electrons):
    singles, doubles = qml.qchem.excitations(electrons, qubits)
    return [list(s) for s in singles] + [list(d) for d in doubles]


def zelt_label(excitation):
    """zelt's label of the qubit excitation occupied -> virtual: "qe 0->4", "qe 0,1->4,5"."""
    half = len(excitation) // 2
    return (f"qe {','.join(map(str, excitation[:half]))}->"
            f"{','.join(map(str, excitation[half:]))}")


# ---------------------------------------------------------------------------------------------
# Jobs: each runs in its own process and writes one JSON file


def job_gradient(spec, out):
    """Energy alone and energy plus gradient of every single and double on the Hartree-Fock
    state, at fixed small angles."""
    operator, qubits, electrons = hamiltonian_of(spec["molecule"])
    repeats = spec["repeats"]
    result = {"qubits": qubits, "electrons": electrons}
    if spec["lib"] == "zelt":
        import zelt_vqe

        hamiltonian = zelt_vqe.Hamiltonian(operator)
        generators = [g for _, g in zelt_vqe.pool(spec["pool"], qubits, electrons)]
        ansatz = zelt_vqe.Ansatz(qubits, (1 << electrons) - 1, generators)
        theta = fixed_angles(len(generators))
        energy_s, energy_all, energy = median_time(lambda: ansatz.energy(hamiltonian, theta),
                                                   repeats)
        both_s, both_all, (energy2, gradient) = median_time(
            lambda: ansatz.energy_and_gradient(hamiltonian, theta), repeats)
        result.update(terms=hamiltonian.num_terms, cnot_count=ansatz.cnot_count())
    else:
        import numpy as np
        from pennylane import numpy as pnp

        qml, hamiltonian, device = pennylane_setup(operator, qubits)
        excitations = pennylane_excitations(qml, qubits, electrons)
        hf = np.array(hartree_fock_bits(qubits, electrons))

        @qml.qnode(device, diff_method="adjoint")
        def circuit(theta):
            qml.BasisState(hf, wires=range(qubits))
            for k, excitation in enumerate(excitations):
                pennylane_gate(qml, excitation, theta[k])
            return qml.expval(hamiltonian)

        @qml.qnode(device, diff_method="adjoint")
        def empty():
            qml.BasisState(hf, wires=range(qubits))
            return qml.expval(hamiltonian)

        # What a call costs before any gate: building and checking the tape and the observable.
        result["overhead_seconds"] = median_time(lambda: float(empty()), 1)[0]
        theta = pnp.array(fixed_angles(len(excitations)), requires_grad=True)
        gradient_fn = qml.grad(circuit)
        energy_s, energy_all, energy = median_time(lambda: float(circuit(theta)), repeats)
        both_s, both_all, gradient = median_time(lambda: gradient_fn(theta), repeats)
        energy2 = energy
        result["terms"] = len(hamiltonian.operands) if hasattr(hamiltonian, "operands") else None
    result.update(parameters=len(gradient), energy=float(energy), energy_again=float(energy2),
                  gradient=[float(g) for g in gradient], energy_seconds=energy_s,
                  energy_times=energy_all, gradient_seconds=both_s, gradient_times=both_all,
                  peak_bytes=vm_hwm())
    out.write_text(json.dumps(result))


def job_exact(spec, out):
    """The lowest energy of the molecule's particle-number sector: zelt_vqe.ground_energy, or
    OpenFermion's sparse matrix and its sector solver (the reference solver to compare with)."""
    operator, qubits, electrons = hamiltonian_of(spec["molecule"])
    base = vm_hwm()
    t = time.perf_counter()
    if spec["lib"] == "zelt":
        import zelt_vqe

        hamiltonian = zelt_vqe.Hamiltonian(operator)
        base = vm_hwm()
        t = time.perf_counter()
        energy = zelt_vqe.ground_energy(hamiltonian, qubits, electrons)
    else:
        import openfermion

        matrix = openfermion.get_sparse_operator(operator, n_qubits=qubits)
        energy, _ = openfermion.jw_get_ground_state_at_particle_number(matrix, electrons)
    seconds = time.perf_counter() - t
    out.write_text(json.dumps({"qubits": qubits, "electrons": electrons, "energy": float(energy),
                               "seconds": seconds, "base_bytes": base, "peak_bytes": vm_hwm()}))


def job_adapt_zelt(spec, out):
    import numpy as np
    import zelt_vqe

    operator, qubits, electrons = hamiltonian_of(spec["molecule"])
    hamiltonian = zelt_vqe.Hamiltonian(operator)
    base = vm_hwm()
    progress = []

    def step(s):
        # Each step as it ends, so that a run stopped at its time cap still shows its progress.
        progress.append({"step": s.step, "num_operators": s.num_operators, "energy": s.energy,
                         "max_gradient": s.max_gradient, "seconds": s.seconds})
        out.write_text(json.dumps({"qubits": qubits, "electrons": electrons, "finished": False,
                                   "energy": s.energy, "history": progress}))

    # L-BFGS-B from scratch at each step, the optimiser of the peers' loops, so that the table
    # compares the engines on the same algorithm; adapt's default (BFGS carrying its inverse
    # Hessian) and its default stopping rule are measured by bench/adapt_rule.py.
    result = zelt_vqe.adapt(hamiltonian, qubits, electrons, pool=spec["pool"],
                            gradient_tolerance=spec["gtol"], optimizer="l-bfgs-b", verbose=False,
                            callback=step)
    peak = vm_hwm()
    record = {
        "qubits": qubits, "electrons": electrons, "finished": True, "energy": result.energy,
        "operators": result.operators, "parameters": [float(x) for x in result.parameters],
        "converged": result.converged, "reason": result.reason, "cnot_count": result.cnot_count,
        "energy_evaluations": result.energy_evaluations,
        "gradient_evaluations": result.gradient_evaluations, "seconds": result.seconds,
        "history": [{"step": s.step, "num_operators": s.num_operators, "operator": s.operator,
                     "energy": s.energy, "max_gradient": s.max_gradient,
                     "optimizer_iterations": s.optimizer_iterations,
                     "energy_evaluations": s.energy_evaluations, "seconds": s.seconds}
                    for s in result.history],
        "base_bytes": base, "peak_bytes": peak, "state_bytes": 16 << qubits,
    }
    if spec.get("profile"):
        # Where the time goes: one pool-gradient pass and one optimiser evaluation on the final
        # ansatz, timed; the search made one pass per step and one evaluation per optimiser call.
        generators = [g for _, g in zelt_vqe.pool(spec["pool"], qubits, electrons)]
        ansatz = zelt_vqe.Ansatz(qubits, result.hf_state_idx, result.generators)
        theta = result.parameters
        pool_s, _, _ = median_time(
            lambda: zelt_vqe.pool_gradients(hamiltonian, ansatz, theta, generators), 3)
        evaluation_s, _, _ = median_time(lambda: ansatz.energy_and_gradient(hamiltonian, theta),
                                         3)
        record["profile"] = {"pool_gradients_seconds": pool_s,
                             "evaluation_seconds": evaluation_s,
                             "pool_size": len(generators)}
    out.write_text(json.dumps(record))


def job_adapt_pennylane(spec, out):
    """PennyLane's adaptive loop: the pool's gradients at theta = 0 appended to the circuit, the
    largest one's excitation added, every angle re-optimised with scipy's L-BFGS-B (the options
    zelt_vqe.adapt uses), until the largest gradient is below the tolerance. Writes its progress
    after each step, so that a run stopped at its time cap still reports how far it came."""
    import numpy as np
    import scipy.optimize
    from autograd import value_and_grad
    from pennylane import numpy as pnp

    from zelt_vqe._adapt import DEFAULT_OPTIMIZER_OPTIONS

    operator, qubits, electrons = hamiltonian_of(spec["molecule"])
    qml, hamiltonian, device = pennylane_setup(operator, qubits)
    pool = pennylane_excitations(qml, qubits, electrons)
    hf = np.array(hartree_fock_bits(qubits, electrons))
    base = vm_hwm()

    @qml.qnode(device, diff_method="adjoint")
    def pool_circuit(theta, phi, chosen):
        qml.BasisState(hf, wires=range(qubits))
        for k, index in enumerate(chosen):
            pennylane_gate(qml, pool[index], theta[k])
        for k, excitation in enumerate(pool):
            pennylane_gate(qml, excitation, phi[k])
        return qml.expval(hamiltonian)

    @qml.qnode(device, diff_method="adjoint")
    def ansatz_circuit(theta, chosen):
        qml.BasisState(hf, wires=range(qubits))
        for k, index in enumerate(chosen):
            pennylane_gate(qml, pool[index], theta[k])
        return qml.expval(hamiltonian)

    def pool_gradients(theta, chosen):
        fixed = pnp.array(theta, requires_grad=False)
        phi = pnp.zeros(len(pool), requires_grad=True)
        return np.asarray(qml.grad(lambda p: pool_circuit(fixed, p, chosen))(phi))

    start = time.perf_counter()
    chosen, theta = [], np.zeros(0)
    energy = float(ansatz_circuit(pnp.array(theta), chosen))
    history = []
    evaluations = 1
    step_start = start
    while True:
        gradients = pool_gradients(theta, chosen)
        best = int(np.argmax(np.abs(gradients)))
        history.append({"step": len(chosen), "energy": energy,
                        "operator": zelt_label(pool[chosen[-1]]) if chosen else None,
                        "max_gradient": float(abs(gradients[best])),
                        "seconds": time.perf_counter() - step_start})
        record = {"qubits": qubits, "electrons": electrons, "energy": energy,
                  "operators": [zelt_label(pool[k]) for k in chosen],
                  "parameters": [float(x) for x in theta], "history": history,
                  "energy_evaluations": evaluations, "seconds": time.perf_counter() - start,
                  "finished": False, "base_bytes": base, "peak_bytes": vm_hwm()}
        if abs(gradients[best]) < spec["gtol"]:
            record["finished"] = True
            out.write_text(json.dumps(record))
            return
        out.write_text(json.dumps(record))
        step_start = time.perf_counter()
        chosen.append(best)
        objective = value_and_grad(lambda x, chosen=tuple(chosen): ansatz_circuit(x, chosen))
        counts = [0]

        def fun(x, objective=objective, counts=counts):
            counts[0] += 1
            value, grad = objective(pnp.array(x, requires_grad=True))
            return float(value), np.asarray(grad, dtype=np.float64)

        result = scipy.optimize.minimize(fun, np.append(theta, 0.0), jac=True, method="L-BFGS-B",
                                         options=DEFAULT_OPTIMIZER_OPTIONS["l-bfgs-b"])
        theta = np.asarray(result.x, dtype=np.float64)
        energy = float(ansatz_circuit(pnp.array(theta), chosen))
        evaluations += counts[0] + 1


def job_adapt_qiskit(spec, out):
    """qiskit-algorithms' AdaptVQE with qiskit-nature's UCCSD pool (Jordan-Wigner, blocked spin
    order: the same fermionic Hamiltonian reordered so that the pool's excitations apply) on the
    reference StatevectorEstimator, with L-BFGS-B."""
    import openfermion
    from qiskit.primitives import StatevectorEstimator
    from qiskit.quantum_info import SparsePauliOp
    from qiskit_algorithms import VQE, AdaptVQE
    from qiskit_algorithms.optimizers import L_BFGS_B
    from qiskit_nature.second_q.circuit.library import UCCSD, HartreeFock
    from qiskit_nature.second_q.mappers import JordanWignerMapper

    geometry, frozen, _ = MOLECULES[spec["molecule"]]
    import openfermionpyscf

    molecule = openfermionpyscf.run_pyscf(
        openfermion.MolecularData(geometry, "sto-3g", multiplicity=1, charge=0))
    qubits, electrons = molecule.n_qubits, molecule.n_electrons
    fermionic = openfermion.get_fermion_operator(molecule.get_molecular_hamiltonian())
    # qiskit-nature puts the spin-up orbitals on qubits 0 .. n-1 and spin down above them.
    blocked = openfermion.reorder(fermionic, openfermion.up_then_down, num_modes=qubits)
    operator = openfermion.jordan_wigner(blocked)
    labels = []
    for factors, coefficient in operator.terms.items():
        labels.append(("".join(p for _, p in factors), [q for q, _ in factors],
                       complex(coefficient)))
    hamiltonian = SparsePauliOp.from_sparse_list(labels, num_qubits=qubits).simplify()
    spatial = qubits // 2
    mapper = JordanWignerMapper()
    ansatz = UCCSD(spatial, (electrons // 2, electrons // 2), mapper,
                   initial_state=HartreeFock(spatial, (electrons // 2, electrons // 2), mapper))
    vqe = VQE(StatevectorEstimator(), ansatz, L_BFGS_B())
    adapt = AdaptVQE(vqe, gradient_threshold=spec["gtol"])
    t = time.perf_counter()
    result = adapt.compute_minimum_eigenvalue(hamiltonian)
    seconds = time.perf_counter() - t
    out.write_text(json.dumps({
        "qubits": qubits, "electrons": electrons, "energy": float(result.eigenvalue.real),
        "operators": len(result.optimal_point), "iterations": result.num_iterations,
        "termination": str(result.termination_criterion), "seconds": seconds,
        "finished": True, "peak_bytes": vm_hwm()}))


def largest_difference(state, reference):
    """(max |state - reference|, the same after the global phase that best aligns them, that
    phase in radians)."""
    import numpy as np

    overlap = np.vdot(state, reference)
    phase = overlap / abs(overlap)
    return (float(np.max(np.abs(state - reference))),
            float(np.max(np.abs(state * phase - reference))), float(np.angle(phase)))


def qulacs_convention_check():
    """|exp(-i a X)|0> - qulacs' PauliRotation(-2a) on |0>|: qulacs' PauliRotation(angle) is
    exp(+i angle/2 P), so zelt's exp(-i theta c P) is PauliRotation(-2 theta c)."""
    import numpy as np
    import qulacs
    from qulacs.gate import PauliRotation

    a = 0.37
    state = qulacs.QuantumState(1)
    state.set_computational_basis(0)
    PauliRotation([0], [1], -2 * a).update_quantum_state(state)
    return float(np.max(np.abs(state.get_vector() - [np.cos(a), -1j * np.sin(a)])))


def job_state(spec, out):
    """The whole ansatz circuit (every single and double of the pool on the Hartree-Fock state,
    the gradient case's fixed angles) applied to its start state. zelt: `Ansatz.state(theta)`,
    which resets its working state to the start, applies every gate and copies the amplitudes
    into a new numpy array (the module has no call that applies without that copy, so it is
    timed with it; the copy's own cost is timed apart as a numpy copy of the result). qulacs:
    a QuantumCircuit of one PauliRotation per Pauli string of each generator, built once, on a
    QuantumState set to the start. PennyLane: a qnode on lightning.qubit returning qml.state(),
    and the same qnode without gates. Every state is checked against zelt's."""
    import numpy as np
    import zelt_vqe

    _, qubits, electrons = hamiltonian_of(spec["molecule"])
    repeats = spec["repeats"]
    labelled = zelt_vqe.pool(spec["pool"], qubits, electrons)
    generators = [g for _, g in labelled]
    start = (1 << electrons) - 1
    ansatz = zelt_vqe.Ansatz(qubits, start, generators)
    theta = fixed_angles(len(generators))
    reference = ansatz.state(theta)
    result = {"qubits": qubits, "electrons": electrons, "parameters": len(generators)}
    if spec["lib"] == "zelt":
        seconds, times, state = median_time(lambda: ansatz.state(theta), repeats)
        result["copy_seconds"] = median_time(lambda: np.copy(state), repeats)[0]
    elif spec["lib"] == "qulacs":
        import qulacs
        from qulacs.gate import PauliRotation

        pauli_id = {"X": 1, "Y": 2, "Z": 3}
        circuit = qulacs.QuantumCircuit(qubits)
        for k, generator in enumerate(generators):
            for coefficient, text in generator:
                factors = text.split()
                # exp(-i theta c P) = qulacs' exp(i angle/2 P) at angle = -2 theta c; the strings
                # of one generator commute, so their product is the generator's gate.
                circuit.add_gate(PauliRotation([int(f[1:]) for f in factors],
                                               [pauli_id[f[0]] for f in factors],
                                               -2 * theta[k] * coefficient))
        register = qulacs.QuantumState(qubits)

        def apply():
            register.set_computational_basis(start)
            circuit.update_quantum_state(register)

        seconds, times, _ = median_time(apply, repeats)
        state = register.get_vector()
        result.update(gates=circuit.get_gate_count(),
                      convention_difference=qulacs_convention_check())
    else:
        if spec["pool"] != "qubit-excitation":
            raise ValueError("Lightning's excitation gates are qubit excitations")
        import pennylane as qml

        device = qml.device("lightning.qubit", wires=qubits)
        excitations = pennylane_excitations(qml, qubits, electrons)
        if [zelt_label(e) for e in excitations] != [label for label, _ in labelled]:
            raise RuntimeError("qml.qchem.excitations and zelt's pool are in different orders")
        hf = np.array(hartree_fock_bits(qubits, electrons))

        @qml.qnode(device)
        def circuit(angles):
            qml.BasisState(hf, wires=range(qubits))
            for k, excitation in enumerate(excitations):
                pennylane_gate(qml, excitation, angles[k])
            return qml.state()

        @qml.qnode(device)
        def empty():
            qml.BasisState(hf, wires=range(qubits))
            return qml.state()

        result["overhead_seconds"] = median_time(empty, repeats)[0]
        seconds, times, state = median_time(lambda: circuit(theta), repeats)
        # qml.state() puts wire 0 in the index's most significant bit, zelt qubit 0 in its least.
        state = np.asarray(state).reshape([2] * qubits).transpose(
            list(range(qubits - 1, -1, -1))).reshape(-1)
    difference, aligned, phase = largest_difference(np.asarray(state), reference)
    result.update(seconds=seconds, times=times, difference=difference,
                  phase_aligned_difference=aligned, global_phase=phase, peak_bytes=vm_hwm())
    out.write_text(json.dumps(result))


def job_bandwidth(spec, out):
    """One exp(-i theta G) gate of the engine (a Pauli string, a fermionic single and double, on
    low and high qubits) and the bandwidth probe, in one run of the C++ benchmark on this job's
    CPUs with its pool bound to their count. Each case's figure is the median over the
    repetitions of the bytes it moves per iteration divided by the wall time of one: Google
    Benchmark's own bytes_per_second divides by the calling thread's CPU time instead."""
    threads = len(os.sched_getaffinity(0))
    binary = ROOT / spec["binary"]
    if not binary.exists():
        raise FileNotFoundError(f"{binary}: build it with `cmake -S . -B build/bench -G Ninja "
                                "-DCMAKE_BUILD_TYPE=Release -DZELT_BUILD_BENCHMARKS=ON "
                                "-DZELT_BUILD_MODULE=OFF && cmake --build build/bench --target "
                                "zelt_bench`")
    cmd = [spec["binary"], "--zelt_cases=excitation,probe", f"--zelt_nmin={spec['nmin']}",
           f"--zelt_nmax={spec['nmax']}", "--zelt_nstep=2", f"--zelt_threads={threads}",
           "--benchmark_format=json", f"--benchmark_repetitions={spec['repeats']}"]
    run = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, check=True)
    report = json.loads(run.stdout)
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    repetitions = {}
    for b in report["benchmarks"]:
        if b["run_type"] != "iteration":
            continue
        seconds = b["real_time"] * unit[b["time_unit"]]
        moved = b["bytes_per_second"] * b["cpu_time"] * unit[b["time_unit"]]
        repetitions.setdefault(b["run_name"], []).append(
            {"seconds": seconds, "bytes": moved, "lines_fraction": b.get("lines_fraction")})
    cases = {name: {"seconds": statistics.median(r["seconds"] for r in runs),
                    "bytes_per_second": statistics.median(r["bytes"] / r["seconds"]
                                                          for r in runs),
                    "lines_fraction": runs[0]["lines_fraction"]}
             for name, runs in repetitions.items()}
    out.write_text(json.dumps({"threads": threads, "command": cmd, "cases": cases,
                               "repetitions": repetitions, "context": report["context"]}))


JOBS = {"gradient": job_gradient, "exact": job_exact, "adapt-zelt": job_adapt_zelt,
        "adapt-pennylane": job_adapt_pennylane, "adapt-qiskit": job_adapt_qiskit,
        "state": job_state, "bandwidth": job_bandwidth}


# ---------------------------------------------------------------------------------------------
# The plan: which jobs, on how many CPUs, with which time cap, in which order

GRADIENT_MOLECULES = ["LiH", "BeH2", "N2-20"]
ADAPT_MOLECULES = ["H2", "LiH", "BeH2", "H2O", "H6", "N2-16", "N2-20"]
# The molecules whose qubit-excitation and qubit pools are searched too.
HARDWARE_MOLECULES = ["LiH", "BeH2", "H2O", "H6"]
PENNYLANE_MOLECULES = ["H2", "LiH", "BeH2", "H2O", "H6", "N2-16", "N2-20"]
STANDARD_TOLERANCE = 1e-3
# Time caps in seconds for PennyLane's searches (its N2 at 20 qubits is known not to finish
# within its cap), for Qiskit's, and for everything else.
CAPS = {"N2-16": 3600, "N2-20": 1800}
ZELT_CAPS = {"N2-20": 3600}
QISKIT_CAP = 1800
DEFAULT_CAP = 1200
# The time each peer's adaptive search took where it was first reported, in seconds.
# The whole-circuit case: molecules of 12 to 16 qubits, and who applies which pool's circuit
# (Lightning's excitation gates are qubit excitations only).
STATE_MOLECULES = ["LiH", "H6", "BeH2", "H2O", "N2-16"]
STATE_RUNS = [("zelt", "fermionic"), ("qulacs", "fermionic"), ("zelt", "qubit-excitation"),
              ("qulacs", "qubit-excitation"), ("pennylane", "qubit-excitation")]
# The C++ benchmark that the excitation-gate bandwidth job runs, relative to the tree.
ZELT_BENCH = "build/bench/bench/cpp/zelt_bench"
# The qubit counts of that job and the share of the probe's bandwidth a gate is to reach there.
BANDWIDTH_QUBITS = (24, 26)
BANDWIDTH_GOAL = 0.9
REPORTED = {"pennylane": {"LiH": 14.8, "BeH2": 42, "H2O": 73, "H6": 152, "N2-16": 709},
            "qiskit": {"LiH": "438-554"}}


def job(name, kind, cpus=1, timeout=DEFAULT_CAP, **spec):
    return {"name": name, "kind": kind, "cpus": cpus, "timeout": timeout, **spec}


def plan(quick):
    """The jobs in the order they start: the longest first, the multi-threaded rows last (they
    wait for enough free CPUs)."""
    adapt = ["H2", "LiH", "BeH2"] if quick else ADAPT_MOLECULES
    gradient = ["LiH"] if quick else GRADIENT_MOLECULES
    hardware = ["LiH"] if quick else HARDWARE_MOLECULES
    pennylane = ["H2", "LiH"] if quick else PENNYLANE_MOLECULES
    jobs = []
    for m in reversed(pennylane):
        jobs.append(job(f"adapt/{m}/pennylane/qubit-excitation/{STANDARD_TOLERANCE:g}",
                        "adapt-pennylane", timeout=CAPS.get(m, DEFAULT_CAP), molecule=m,
                        pool="qubit-excitation", gtol=STANDARD_TOLERANCE))
        if m == "N2-16":
            # After N2: the long ones start first.
            jobs.append(job(f"adapt/LiH/qiskit/uccsd/{STANDARD_TOLERANCE:g}", "adapt-qiskit",
                            timeout=QISKIT_CAP, molecule="LiH", pool="uccsd",
                            gtol=STANDARD_TOLERANCE))
    for m in reversed(adapt):
        tolerances = sorted({STANDARD_TOLERANCE, MOLECULES[m][2]})
        runs = [("fermionic", t) for t in tolerances]
        if m in pennylane:
            runs.append(("qubit-excitation", STANDARD_TOLERANCE))
        if m in hardware:
            runs += [("qubit", t) for t in tolerances]
            if MOLECULES[m][2] != STANDARD_TOLERANCE:
                runs.append(("qubit-excitation", MOLECULES[m][2]))
        for pool, gtol in runs:
            jobs.append(job(f"adapt/{m}/zelt/{pool}/{gtol:g}", "adapt-zelt",
                            timeout=ZELT_CAPS.get(m, DEFAULT_CAP), molecule=m, pool=pool,
                            gtol=gtol,
                            profile=True))
        jobs.append(job(f"exact/{m}/zelt", "exact", molecule=m, lib="zelt"))
        if not m.startswith("N2-20"):
            # OpenFermion's sparse matrix of N2 at 20 qubits would not fit in memory.
            jobs.append(job(f"exact/{m}/openfermion", "exact", molecule=m, lib="openfermion"))
    for threads in (1, MULTI_THREADS):
        for m in gradient:
            if threads > 1 and m != gradient[-1]:
                continue
            big = m == "N2-20"
            for lib, pool in (("zelt", "fermionic"), ("zelt", "qubit-excitation"),
                              ("pennylane", "qubit-excitation")):
                # A Lightning call at 20 qubits takes minutes: two repeats after the warm-up.
                repeats = (2 if big else 5) if lib == "pennylane" else (5 if big else 20)
                jobs.append(job(f"gradient/{m}/{lib}/{pool}/{threads}", "gradient",
                                cpus=threads, timeout=3000 if big else DEFAULT_CAP,
                                molecule=m, lib=lib, pool=pool,
                                repeats=2 if quick else repeats))
    for threads in (1, MULTI_THREADS):
        for m in ["LiH"] if quick else STATE_MOLECULES:
            for lib, pool in STATE_RUNS:
                jobs.append(job(f"state/{m}/{threads}/{lib}/{pool}", "state", cpus=threads,
                                molecule=m, lib=lib, pool=pool,
                                repeats=2 if quick else 20 if lib == "pennylane" else 50))
        # Alone on the machine's share of this run: other jobs would take memory bandwidth.
        low, high = (20, 20) if quick else BANDWIDTH_QUBITS
        jobs.append(job(f"bandwidth/{threads}", "bandwidth", cpus=threads, exclusive=True,
                        binary=ZELT_BENCH, nmin=low, nmax=high, repeats=3 if quick else 5))
    return jobs


def job_env(threads):
    env = dict(os.environ)
    # Lightning's OpenMP follows OMP_NUM_THREADS, zelt's pool the affinity mask; BLAS on one
    # thread everywhere (L-BFGS-B's vectors hold one entry per angle).
    env.update(OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1",
               PYTHONWARNINGS="ignore")
    return env


def slug(name):
    return name.replace("/", "_")


def schedule(jobs, cpus, folder, reuse):
    """Runs the jobs, each pinned with taskset to CPUs of `cpus` that no other job holds, at most
    len(cpus) CPUs busy at once, in the order given (a job that needs more CPUs than are free
    waits, and so do the jobs after it; an `exclusive` job waits for every other to end and
    runs alone). Returns name -> record and the 1-minute load average sampled every 30 s."""
    free = list(cpus)
    pending = list(jobs)
    running = {}
    records = {}
    loads = []
    sampled = -math.inf
    while pending or running:
        if time.perf_counter() - sampled >= 30:
            sampled = time.perf_counter()
            loads.append(os.getloadavg()[0])

        def alone():
            return any(spec.get("exclusive") for _, spec, *_ in running.values()) or (
                pending[0].get("exclusive") and running)

        while pending and pending[0]["cpus"] <= len(free) and not alone():
            spec = pending.pop(0)
            out = folder / f"{slug(spec['name'])}.json"
            status = folder / f"{slug(spec['name'])}.status.json"
            if reuse and status.exists():
                records[spec["name"]] = dict(json.loads(status.read_text()), reused=True)
                continue
            out.unlink(missing_ok=True)
            taken, free = free[:spec["cpus"]], free[spec["cpus"]:]
            log = open(folder / f"{slug(spec['name'])}.log", "w")
            cmd = ["taskset", "-c", ",".join(map(str, taken)), sys.executable, __file__, "--job",
                   json.dumps(spec), "--out", str(out)]
            process = subprocess.Popen(cmd, env=job_env(spec["cpus"]), stdout=log,
                                       stderr=subprocess.STDOUT)
            running[spec["name"]] = (process, spec, taken, time.perf_counter(), log)
            suite.log(f"start {spec['name']} on CPUs {taken}")
        time.sleep(0.5)
        for name, (process, spec, taken, start, log) in list(running.items()):
            wall = time.perf_counter() - start
            timed_out = process.poll() is None and wall > spec["timeout"]
            if timed_out:
                process.kill()
                process.wait()
            if process.poll() is None:
                continue
            log.close()
            del running[name]
            free = sorted(free + taken)
            out = folder / f"{slug(name)}.json"
            tail = (folder / f"{slug(name)}.log").read_text()[-2000:]
            record = {"spec": spec, "cpus": taken, "returncode": process.returncode,
                      "timed_out": timed_out, "wall_seconds": wall,
                      "data": json.loads(out.read_text()) if out.exists() else None,
                      "log_tail": tail if process.returncode else ""}
            (folder / f"{slug(name)}.status.json").write_text(json.dumps(record))
            records[name] = record
            state = "timed out" if timed_out else ("done" if process.returncode == 0 else
                                                  f"FAILED ({process.returncode})")
            suite.log(f"{state}: {name} in {wall:.1f} s")
            if process.returncode and not timed_out:
                print(tail, flush=True)
    return records, loads


def versions():
    out = {}
    for package in PACKAGES:
        try:
            out[package] = importlib.metadata.version(package)
        except importlib.metadata.PackageNotFoundError:
            out[package] = None
    return out


def lscpu_model():
    text = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    for line in text.splitlines():
        if line.startswith("Model name:"):
            return line.split(":", 1)[1].strip()
    return "unknown"


# ---------------------------------------------------------------------------------------------
# The page


def data(records, name):
    record = records.get(name)
    if record is None or record["data"] is None:
        return None
    return record["data"]


def fmt_s(t):
    if t is None:
        return "-"
    if t < 1e-3:
        return f"{t * 1e6:.0f} µs"
    if t < 1:
        return f"{t * 1e3:.3g} ms"
    return f"{t:.3g} s" if t < 100 else f"{t:.0f} s"


def fmt_x(x):
    return "-" if x is None else (f"{x:.1f}x" if x < 100 else f"{x:.0f}x")


def mib(b):
    return "-" if b is None else f"{b / MIB:.1f}"


def exact_energy(records, molecule):
    d = data(records, f"exact/{molecule}/zelt")
    return None if d is None else d["energy"]


def gradient_rows(records):
    rows = []
    for name in records:
        parts = name.split("/")
        if parts[0] != "gradient" or parts[2] != "pennylane":
            continue
        molecule, threads = parts[1], parts[4]
        peer = data(records, name)
        fermionic = data(records, f"gradient/{molecule}/zelt/fermionic/{threads}")
        qe = data(records, f"gradient/{molecule}/zelt/qubit-excitation/{threads}")
        if qe is None:
            continue
        row = {"molecule": molecule, "threads": int(threads), "qubits": qe["qubits"],
               "parameters": qe["parameters"], "terms": qe["terms"], "zelt_qe": qe,
               "zelt_fermionic": fermionic, "pennylane": peer}
        if peer is not None:
            row["energy_difference"] = abs(peer["energy"] - qe["energy"])
            row["gradient_difference"] = max(abs(a - b) for a, b in
                                             zip(peer["gradient"], qe["gradient"]))
            row["energy_ratio"] = peer["energy_seconds"] / qe["energy_seconds"]
            row["gradient_ratio"] = peer["gradient_seconds"] / qe["gradient_seconds"]
        rows.append(row)
    return rows


def adapt_row(records, name, exact):
    d = data(records, name)
    record = records.get(name)
    if record is None:
        return None
    row = {"name": name, "data": d, "timed_out": record["timed_out"],
           "failed": record["returncode"] != 0 and not record["timed_out"],
           "wall_seconds": record["wall_seconds"], "cap": record["spec"]["timeout"],
           "finished": d is not None and d.get("finished", True)}
    if d is not None and exact is not None:
        row["error_mha"] = (d["energy"] - exact) * 1e3
    return row


def profile_split(d):
    """(pool-gradient seconds, optimiser seconds) estimated from one timed pass of each on the
    final ansatz: a pass per step, an evaluation per optimiser call, an evaluation's cost taken
    as proportional to the ansatz's length."""
    p = d.get("profile")
    if not p or len(d["history"]) < 2:
        return None
    final = d["history"][-1]["num_operators"]
    pool = len(d["history"]) * p["pool_gradients_seconds"]
    optimiser = sum(s["energy_evaluations"] * s["num_operators"] / final
                    for s in d["history"][1:]) * p["evaluation_seconds"]
    return pool, optimiser


def state_rows(records):
    """One row per molecule and thread count of the whole-circuit case, with zelt's time over
    each peer's."""
    keys = {tuple(name.split("/")[1:3]) for name in records if name.startswith("state/")}
    rows = []
    for m, threads in sorted(keys, key=lambda k: (int(k[1]), STATE_MOLECULES.index(k[0])
                                                  if k[0] in STATE_MOLECULES else 99)):
        got = {f"{lib}/{pool}": data(records, f"state/{m}/{threads}/{lib}/{pool}")
               for lib, pool in STATE_RUNS}
        some = next((d for d in got.values() if d), None)
        if some is None:
            continue

        def ratio(a, b):
            return got[a]["seconds"] / got[b]["seconds"] if got[a] and got[b] else None

        peers = [got[k] for k in ("qulacs/fermionic", "qulacs/qubit-excitation") if got[k]]
        lightning = got["pennylane/qubit-excitation"]
        row = {"molecule": m, "threads": int(threads), "qubits": some["qubits"],
               "parameters": some["parameters"],
               "sector": math.comb(some["qubits"], some["electrons"]),
               "seconds": {k: d and d["seconds"] for k, d in got.items()},
               "zelt_copy_seconds": got["zelt/fermionic"] and got["zelt/fermionic"]["copy_seconds"],
               "lightning_overhead_seconds": lightning and lightning["overhead_seconds"],
               "qulacs_gates": {k: got[k]["gates"] for k in ("qulacs/fermionic",
                                                              "qulacs/qubit-excitation")
                                if got[k]},
               "zelt_over_qulacs_fermionic": ratio("zelt/fermionic", "qulacs/fermionic"),
               "zelt_over_qulacs_qubit_excitation": ratio("zelt/qubit-excitation",
                                                          "qulacs/qubit-excitation"),
               "zelt_over_lightning": ratio("zelt/qubit-excitation",
                                            "pennylane/qubit-excitation"),
               "qulacs_difference": max((d["difference"] for d in peers), default=None),
               "qulacs_convention_difference": max((d["convention_difference"] for d in peers),
                                                   default=None),
               "lightning_difference": lightning and lightning["difference"],
               "lightning_aligned_difference": lightning and lightning["phase_aligned_difference"],
               "lightning_phase": lightning and lightning["global_phase"]}
        ratios = [row[k] for k in ("zelt_over_qulacs_fermionic",
                                   "zelt_over_qulacs_qubit_excitation", "zelt_over_lightning")]
        row["complete"] = all(r is not None for r in ratios)
        row["met"] = row["complete"] and all(r <= 1 for r in ratios)
        rows.append(row)
    return rows


def bandwidth_rows(records):
    """One row per thread count and qubit count of the excitation-gate job: each gate's GB/s
    and its share of the best probe (copy or in-place) on the same threads in the same run."""
    rows = []
    for name in sorted((n for n in records if n.startswith("bandwidth/")),
                       key=lambda n: int(n.split("/")[1])):
        d = data(records, name)
        if d is None:
            continue
        threads = d["threads"]
        # The probe cases on exactly the gate's thread count: the pool's (bound to it), and the
        # single-thread ones when that count is one.
        suffixes = ["", "1"] if threads == 1 else [""]
        for n in sorted({int(k.split("/")[-1]) for k in d["cases"]}):
            probes = {f"{kind}{s}": d["cases"].get(f"probe/{kind}{s}/{n}")
                      for kind in ("copy", "inplace") for s in suffixes}
            best = max(p["bytes_per_second"] for p in probes.values() if p)
            gates = {}
            for case in ("pauli/low", "pauli/high", "single/low", "single/high", "double/low",
                         "double/high"):
                c = d["cases"].get(f"excitation/{case}/{n}")
                if c:
                    gates[case] = dict(c, share=c["bytes_per_second"] / best)
            rows.append({"name": name, "threads": threads, "qubits": n,
                         "probe_bytes_per_second": {k: p and p["bytes_per_second"]
                                                    for k, p in probes.items()},
                         "bandwidth": best, "gates": gates,
                         "lowest_share": min(g["share"] for g in gates.values()),
                         "met": all(g["share"] >= BANDWIDTH_GOAL for g in gates.values())})
    return rows


def rerun_command(prefix, cpus):
    return f"`python bench/vqe.py --partial --only {prefix} --cpu-list {','.join(map(str, cpus))}`"


def new_sections(records, cpus, level="##"):
    """The whole-circuit and the excitation-gate bandwidth sections, with the command that reruns
    each row (on the CPUs this run used)."""
    out = []
    w = out.append
    rows = state_rows(records)
    if rows:
        convention = max((r["qulacs_convention_difference"] for r in rows
                          if r["qulacs_convention_difference"] is not None), default=None)
        phases = [abs(r["lightning_phase"]) for r in rows if r["lightning_phase"] is not None]
        w(f"{level} A whole circuit's state against qulacs and Lightning\n")
        w("The gradient case's circuit (every single and double excitation of the pool on the "
          "Hartree-Fock state, the same fixed angles) applied to its start state. zelt: "
          "`Ansatz.state(theta)`, which resets the engine's state to the start, applies every "
          "gate and copies the amplitudes into a new numpy array: the module has no call that "
          "applies a circuit without that copy, so the copy is in zelt's time (a numpy copy of "
          "the result is timed apart, column \"of which the copy\"). qulacs: one "
          "`qulacs.gate.PauliRotation` per Pauli string of each generator in one "
          "`QuantumCircuit`, built once, applied to a `QuantumState` set to the start with "
          "`set_computational_basis`; qulacs' PauliRotation(angle) is exp(+i angle/2 P), so "
          "zelt's exp(-i theta c P) is PauliRotation(-2 theta c)"
          + (f" (checked on one qubit in each qulacs job: largest difference {convention:.1e})"
             if convention is not None else "")
          + ". Lightning: a qnode on `lightning.qubit` with `qml.BasisState`, "
          "`qml.SingleExcitation` / `qml.DoubleExcitation` at angle -2 theta and "
          "`qml.state()`, and the same qnode with no gate (its fixed cost per call). Lightning's "
          "gates are qubit excitations, so it is compared with zelt's \"qubit-excitation\" "
          "circuit (the same excitations without Jordan-Wigner's parity strings); qulacs runs "
          "both. Every state is compared with zelt's, amplitude by amplitude (Lightning's after "
          "reversing its wire order, which puts wire 0 in the index's most significant bit): "
          "the largest difference is in the last columns, taken as they are, with no global "
          "phase removed"
          + (f" (the phase that best aligns Lightning's state with zelt's is at most "
             f"{max(phases):.1e} rad)" if phases else "")
          + ". Median of 50 calls after a warm-up (20 for Lightning); zelt's oneTBB pool, "
          "qulacs' and Lightning's OpenMP on the job's CPUs (OMP_NUM_THREADS set to their "
          "count). A ratio below 1 is zelt faster. The "
          "circuits keep the particle number, and zelt's engine walks only the start's sector "
          "(its amplitudes in the fourth column, of 2^n), where qulacs and Lightning pass over "
          "every amplitude, qulacs once per Pauli string (their count in brackets).\n")
        w("| molecule | qubits | threads | sector | excitations | zelt fermionic | of which the "
          "copy | qulacs fermionic (strings) | zelt / qulacs | zelt qubit-excitation | qulacs "
          "qubit-excitation | zelt / qulacs | Lightning | Lightning without gates | zelt / "
          "Lightning | largest difference: qulacs, Lightning | not slower than either | "
          "command |")
        w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            t = r["seconds"]
            gates = r["qulacs_gates"].get("qulacs/fermionic")
            ratio = lambda x: "-" if x is None else f"{x:.2g}"
            diff = lambda x: "-" if x is None else f"{x:.1e}"
            w(f"| {r['molecule']} | {r['qubits']} | {r['threads']} | {r['sector']} | "
              f"{r['parameters']} | "
              f"{fmt_s(t['zelt/fermionic'])} | {fmt_s(r['zelt_copy_seconds'])} | "
              f"{fmt_s(t['qulacs/fermionic'])}" + (f" ({gates})" if gates else "") + " | "
              f"{ratio(r['zelt_over_qulacs_fermionic'])} | {fmt_s(t['zelt/qubit-excitation'])} "
              f"| {fmt_s(t['qulacs/qubit-excitation'])} | "
              f"{ratio(r['zelt_over_qulacs_qubit_excitation'])} | "
              f"{fmt_s(t['pennylane/qubit-excitation'])} | "
              f"{fmt_s(r['lightning_overhead_seconds'])} | {ratio(r['zelt_over_lightning'])} | "
              f"{diff(r['qulacs_difference'])}, {diff(r['lightning_difference'])} | "
              + ("-" if not r["complete"] else "yes" if r["met"] else "**short**") + " | "
              + rerun_command(f"state/{r['molecule']}/{r['threads']}/", cpus) + " |")
        w("")
    rows = bandwidth_rows(records)
    if rows:
        w(f"{level} One excitation gate against the memory bandwidth\n")
        sizes = sorted({r["qubits"] for r in rows})
        w("`bench/cpp/zelt_bench --zelt_cases=excitation,probe` at "
          f"{' and '.join(map(str, sizes))} qubits, its pool "
          "bound to the job's CPU count (`--zelt_threads`), 5 repetitions: one exp(-i theta G) "
          "gate of the engine in place (a Pauli string X·Y, a fermionic single excitation with "
          "its Z string and a fermionic double, on the lowest or the highest qubits) and, in "
          "the same process, the bandwidth probe (a copy and an in-place pass over a block the "
          "size of the state). A gate's bytes are the 64-byte lines holding an amplitude it "
          "rotates, each read and written once (all lines for the Pauli string and the low "
          "single, half of them for the high single and the low double, an eighth for the high "
          "double). GB/s is those bytes over the wall time, median of the repetitions "
          "(Google Benchmark's own bytes_per_second divides by the calling thread's CPU time, "
          "which is not the pool's wall time). The share is the gate's GB/s over the best probe "
          "on the same thread count (copy or in-place; on one thread the probe's single-thread "
          "and pool cases are both one thread). The job runs alone: no other job of this "
          "run holds a CPU meanwhile. A share above 100 % is a gate that moved its lines "
          "faster than the probe moved its block. Where a gate touches every line (the Pauli "
          "string on the highest qubits) it passes the probe too, so the probe's one stream "
          "per thread is not all this machine's memory delivers to a gate that walks two "
          "(rows i and i + 2^q); at 24 qubits the lines a high double rotates (an eighth of "
          "256 MiB) may also stay in the last-level cache from one iteration to the next. The "
          "probe is the target's yardstick as set, and the shares are as measured. The gates "
          "on the lowest qubits flip qubit 0, so their rows do not come in runs of four or "
          "more, which the engine's run loop needs: the engine walks them block by block (16 "
          "amplitudes, the rows at the same offsets of each), two pairs to a vector on AVX2 "
          "and four on AVX-512, or a row and the partner next to it as one vector. The low "
          "double rotates one pair per block, on the first and the last of its four lines; "
          "on this machine a pass that touches only those lines takes about as long as one "
          "over every line (the hardware prefetchers fetch the lines between), so its pass "
          "moves about every line while its bytes count half of them.\n")
        cases = ["pauli/low", "pauli/high", "single/low", "single/high", "double/low",
                 "double/high"]
        w("| threads | qubits | probe: copy, in-place | " + " | ".join(cases)
          + " | lowest share | all >= 90 % | command |")
        w("|---|---|---|" + "---|" * len(cases) + "---|---|---|")
        for r in rows:
            probes = r["probe_bytes_per_second"]
            copy = max(v for k, v in probes.items() if k.startswith("copy") and v)
            inplace = max(v for k, v in probes.items() if k.startswith("inplace") and v)
            cells = []
            for case in cases:
                g = r["gates"].get(case)
                cells.append("-" if g is None else
                             f"{g['bytes_per_second'] / 1e9:.3g} GB/s ({100 * g['share']:.0f} %)")
            w(f"| {r['threads']} | {r['qubits']} | {copy / 1e9:.3g}, {inplace / 1e9:.3g} GB/s | "
              + " | ".join(cells) + f" | {100 * r['lowest_share']:.0f} % | "
              + ("yes" if r["met"] else "**short**") + " | "
              + rerun_command(r["name"], cpus) + " |")
        w("")
        for name in sorted({r["name"] for r in rows}, key=lambda n: int(n.split("/")[1])):
            record = records[name]
            w(f"The C++ benchmark as `{name}` ran it: `taskset -c "
              f"{','.join(map(str, record['cpus']))} {' '.join(record['data']['command'])}`.\n")
    return out


def new_targets(records):
    """The target lines of the whole-circuit and the excitation-gate bandwidth cases."""
    lines = []
    by_threads = {}
    for r in bandwidth_rows(records):
        if r["qubits"] >= BANDWIDTH_QUBITS[0]:
            by_threads.setdefault(r["threads"], []).append(r)
    for threads, rows in sorted(by_threads.items()):
        shares = [(g["share"], f"{case}/{r['qubits']}") for r in rows
                  for case, g in r["gates"].items()]
        low, where = min(shares)
        reached = sum(1 for share, _ in shares if share >= BANDWIDTH_GOAL)
        lines.append(f"An excitation gate at n >= 24 at >= {100 * BANDWIDTH_GOAL:.0f} % of the "
                     f"bandwidth measured in the same run, {threads} thread"
                     f"{'s' if threads > 1 else ''} (best probe "
                     + ", ".join(f"{r['bandwidth'] / 1e9:.3g} GB/s at {r['qubits']}"
                                 for r in rows)
                     + f"): {reached} of {len(shares)} gates reach it, the lowest "
                     f"{100 * low:.0f} % ({where}): " + ("met" if reached == len(shares) else
                                                         "**short**") + ".")
    for r in state_rows(records):
        if not r["complete"]:
            continue
        lines.append(f"{r['molecule']} ({r['qubits']} qubits, {r['threads']} thread"
                     f"{'s' if r['threads'] > 1 else ''}): the whole circuit's state not slower "
                     f"than qulacs' or Lightning's: zelt / qulacs "
                     f"{r['zelt_over_qulacs_fermionic']:.2g} (fermionic), "
                     f"{r['zelt_over_qulacs_qubit_excitation']:.2g} (qubit-excitation), zelt / "
                     f"Lightning {r['zelt_over_lightning']:.2g}: "
                     + ("met" if r["met"] else "**short**") + ".")
    return lines


def write_page(folder, records, info, meta):
    out = []
    w = out.append
    w("# Variational benchmarks: zelt_vqe against PennyLane Lightning and Qiskit\n")
    w(f"Measured {meta['date']} UTC on one machine, every peer in the same run "
      f"(`{meta['command']}`, {meta['elapsed'] / 60:.0f} min). Every figure below comes from "
      "[vqe-benchmarks.json](vqe-benchmarks.json), which holds the raw numbers (each repeat's "
      "time, energies, gradients, operators, angles, step histories).\n")
    w("## Setup\n")
    w(f"- Machine: {meta['lscpu_model']}, {info['cores']} cores ({meta['cpus_used']} of them "
      f"used by this run: CPUs {meta['cpus']}), {info['memory']}, Linux {info['kernel']}, "
      f"Python {info['python']}. The machine is shared with other work: load average "
      f"{', '.join(f'{x:.1f}' for x in meta['load_start'])} at the start, "
      f"{', '.join(f'{x:.1f}' for x in meta['load_end'])} at the end"
      + (f"; sampled every 30 s during the run, the 1-minute load average had a median of "
         f"{statistics.median(meta['load_samples']):.1f} and peaked at "
         f"{max(meta['load_samples']):.1f} ({info['cores']} cores): other jobs' compilers "
         "shared the CPUs, so every time here is longer than on a quiet machine, the peers' and "
         "zelt's alike" if meta.get("load_samples") else "") + ".")
    w("- Threads: every measured process is pinned with `taskset -c` to CPUs that no other job "
      "of the run holds, with OMP_NUM_THREADS set to its CPU count and OPENBLAS_NUM_THREADS = "
      "MKL_NUM_THREADS = 1. zelt's oneTBB pool follows the affinity mask, PennyLane Lightning "
      f"follows OMP_NUM_THREADS. Single-thread jobs run {meta['cpus_used']} at a time on "
      "distinct CPUs (they share the memory bus, as a busy machine does); the multi-threaded "
      f"rows use {MULTI_THREADS} CPUs each.")
    notes = {}
    for name, r in sorted(records.items()):
        if r["spec"].get("rerun"):
            notes.setdefault(r["spec"]["rerun"], []).append(f"`{name}`")
    reruns = [f"{', '.join(names)}: {note}" for note, names in notes.items()]
    if reruns:
        w("- Run again outside the main schedule, each pinned as above: " + "; ".join(reruns)
          + ".")
    missing = [k for k, v in meta["versions"].items() if not v]
    w("- Versions: " + ", ".join(f"{k} {v}" for k, v in meta["versions"].items() if v)
      + (f"; {', '.join(missing)} not installed" if missing else "") + ".")
    w("- Molecules: STO-3G, PySCF through OpenFermion-PySCF (restricted Hartree-Fock, singlet, "
      "neutral), the electronic Hamiltonian mapped with Jordan-Wigner in OpenFermion's order "
      "(qubit 2i is spatial orbital i spin up, 2i+1 spin down), built by "
      "`examples/adapt_molecules.py`; zelt reads the QubitOperator through "
      "`zelt_vqe.Hamiltonian`, PennyLane through `qml.from_openfermion`. Geometries (Å):\n")
    w("| molecule | qubits | electrons | frozen core orbitals | atoms (x, y, z) |")
    w("|---|---|---|---|---|")
    for m in meta["molecules"]:
        geometry, frozen, _ = MOLECULES[m]
        exact = data(records, f"exact/{m}/zelt") or {}
        atoms = "; ".join(f"{a} ({x:g}, {y:g}, {z:g})" for a, (x, y, z) in geometry)
        w(f"| {m} | {exact.get('qubits', '-')} | {exact.get('electrons', '-')} | {frozen} | "
          f"{atoms} |")
    w("")
    w("To rerun: `bash bench/run.sh --vqe` (or, in `.venv-bench` with the chemistry extra, "
      "`python bench/vqe.py`; `--quick` for H2, LiH and BeH2 into build-bench/vqe-quick/, "
      "`--cpus N` for the number of CPUs the single-thread jobs spread over). Each measurement "
      "is a process of its own: `python bench/vqe.py --job '<job>' --out file.json`, with the "
      "job description as in the json's `jobs` (`taskset -c 3 python bench/vqe.py --job "
      "'{\"kind\": \"gradient\", \"molecule\": \"LiH\", \"lib\": \"zelt\", \"pool\": "
      "\"fermionic\", \"repeats\": 5}' --out lih.json`).\n")

    # Case 1
    rows = gradient_rows(records)
    w("## Energy and gradient of a fixed ansatz\n")
    w("Every spin-conserving single and double excitation on the Hartree-Fock state "
      f"(zelt_vqe.pool, in pool order), angles uniform in [-{ANGLE}, {ANGLE}] (seed {SEED}). "
      "zelt: `Ansatz.energy` and `Ansatz.energy_and_gradient` (adjoint). PennyLane: a qnode on "
      "`lightning.qubit` with `diff_method=\"adjoint\"`, `qml.BasisState` then "
      "`qml.SingleExcitation` / `qml.DoubleExcitation` per excitation, `qml.expval(H)`; "
      "energy is a call of the qnode, energy plus gradient `qml.grad(qnode)`. PennyLane's "
      "excitation gates are qubit excitations (no Jordan-Wigner parity), so the same circuit on "
      "zelt's side is the \"qubit-excitation\" pool (the energies and gradients agree to "
      "1e-13, last columns), with PennyLane's angle = -2 theta (the "
      "qnode takes zelt's theta, so that the gradients compare entry by entry). zelt's "
      "fermionic pool (the same excitations with their parity strings) is timed too. Median "
      "of several repeats after a warm-up call (two at 20 qubits for PennyLane, whose calls "
      "take minutes there). The PennyLane column \"call without gates\" "
      "times the qnode with the Hamiltonian and no excitation: what each call costs before the "
      "state is touched (its Python pre-processing of the tape and the observable).\n")
    w("| molecule | threads | qubits | parameters | H terms | zelt energy | zelt energy + gradient "
      "| gradient / energy | PennyLane call without gates | PennyLane energy | PennyLane energy + "
      "gradient | energy: zelt faster "
      "by | energy + gradient: zelt faster by | zelt fermionic energy | zelt fermionic energy "
      "+ gradient | fermionic gradient / energy | energy difference | largest gradient "
      "difference |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        qe, f, p = r["zelt_qe"], r["zelt_fermionic"], r["pennylane"]
        w(f"| {r['molecule']} | {r['threads']} | {r['qubits']} | {r['parameters']} | "
          f"{r['terms']} | {fmt_s(qe['energy_seconds'])} | {fmt_s(qe['gradient_seconds'])} | "
          f"{qe['gradient_seconds'] / qe['energy_seconds']:.2f} | "
          f"{fmt_s(p and p.get('overhead_seconds'))} | "
          f"{fmt_s(p and p['energy_seconds'])} | {fmt_s(p and p['gradient_seconds'])} | "
          f"{fmt_x(r.get('energy_ratio'))} | {fmt_x(r.get('gradient_ratio'))} | "
          f"{fmt_s(f and f['energy_seconds'])} | {fmt_s(f and f['gradient_seconds'])} | "
          + (f"{f['gradient_seconds'] / f['energy_seconds']:.2f}" if f else "-") + " | "
          + (f"{r['energy_difference']:.1e} | {r['gradient_difference']:.1e} |" if p else
             "- | - |"))
    w("")

    earlier = meta.get("earlier_passes")
    if earlier:
        w("The same jobs in earlier passes of this session (the table is the last pass; the "
          "spread is the shared machine's):\n")
        w("| job | pass | energy | energy + gradient |")
        w("|---|---|---|---|")
        for entry in earlier:
            w(f"| {entry['name']} | {entry['pass']} | {fmt_s(entry['energy_seconds'])} | "
              f"{fmt_s(entry['gradient_seconds'])} |")
        w("")

    out += new_sections(records, meta["cpus"])

    # Case 2
    w("## Adaptive search\n")
    w("`zelt_vqe.adapt(H, qubits, electrons, pool=..., gradient_tolerance=..., "
      "optimizer=\"l-bfgs-b\")` (the peers' optimiser and stopping rule; adapt's own defaults, "
      "BFGS carrying its inverse Hessian and a rule that needs no exact energy, are on "
      "[the defaults' page](vqe-default-rule.md)): from the Hartree-Fock state, the pool gradients at the current optimum, the largest one's "
      "operator appended, every angle re-optimised with L-BFGS-B on exact gradients, until the "
      "largest pool gradient is below the tolerance. 1e-3 is the peers' usual recipe; H6 and N2 "
      "need 1e-4 to end within chemical accuracy with this rule "
      f"({CHEMICAL_ACCURACY * 1e3} mHa). The exact energy is `zelt_vqe.ground_energy` on the "
      "molecule's particle-number sector; OpenFermion's sparse matrix with "
      "`jw_get_ground_state_at_particle_number` is the reference solver it is timed against "
      "(and agrees with it). Memory: the peak resident size (VmHWM, the figure ru_maxrss "
      "reports) of the search's own process after imports and the Hamiltonian's build, and its "
      "growth by the end, against a budget of three states plus 64 MiB (a state is 16 · 2^n "
      "bytes). One thread each.\n")
    w("| molecule | qubits | electrons | exact energy (Ha) | zelt ground_energy | OpenFermion "
      "sector solver | difference (Ha) | tolerance | operators | error (mHa) | within 1.6 mHa "
      "| CNOTs | energy + gradient evaluations | wall time | memory growth (MiB) | budget "
      "(MiB) |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for m in meta["molecules"]:
        ex = data(records, f"exact/{m}/zelt")
        of = data(records, f"exact/{m}/openfermion")
        exact = ex and ex["energy"]
        for gtol in sorted({STANDARD_TOLERANCE, MOLECULES[m][2]}, reverse=True):
            r = adapt_row(records, f"adapt/{m}/zelt/fermionic/{gtol:g}", exact)
            if r is None or not r["finished"]:
                continue
            d = r["data"]
            growth = d["peak_bytes"] - d["base_bytes"]
            budget = 3 * d["state_bytes"] + 64 * MIB
            w(f"| {m} | {d['qubits']} | {d['electrons']} | "
              + (f"{exact:.8f}" if exact is not None else "-") + " | "
              f"{fmt_s(ex and ex['seconds'])} | "
              + (fmt_s(of["seconds"]) if of else "not run" if m == "N2-20" else "-") + " | "
              + (f"{abs(of['energy'] - exact):.1e}" if of and ex else "-") + " | "
              f"{gtol:g} | {len(d['operators'])} | {r.get('error_mha', float('nan')):.4f} | "
              f"{'yes' if r.get('error_mha', 1e9) < CHEMICAL_ACCURACY * 1e3 else 'no'} | "
              f"{d['cnot_count']} | {d['energy_evaluations']} | {fmt_s(d['seconds'])} | "
              f"{mib(growth)} | {mib(budget)} |")
    for name, record in records.items():
        if name.startswith("adapt/") and "/zelt/" in name and record["timed_out"]:
            d = record["data"]
            m = record["spec"]["molecule"]
            exact = exact_energy(records, m)
            w(f"\n{name} did not finish in {record['spec']['timeout']} s"
              + (f" ({d['history'][-1]['num_operators']} operators by then, "
                 f"{(d['energy'] - exact) * 1e3:.4f} mHa)" if d and exact else "") + ".")
    ex20 = data(records, "exact/N2-20/zelt/6")
    if ex20:
        w(f"\nN2 at 20 qubits' ground_energy on {MULTI_THREADS} threads: "
          f"{fmt_s(ex20['seconds'])}.")
    w("")
    w("### Pools for hardware circuits\n")
    w("The same search with the qubit-excitation pool (no parity strings) and the qubit pool "
      "(their single Pauli strings): fewer CNOTs in the OpenQASM circuit "
      "(`AdaptResult.cnot_count`, each gate in its standard cx-ladder decomposition) for more "
      "operators.\n")
    w("| molecule | pool | tolerance | operators | error (mHa) | within 1.6 mHa | CNOTs | "
      "evaluations | wall time |")
    w("|---|---|---|---|---|---|---|---|---|")
    for m in meta["molecules"]:
        exact = exact_energy(records, m)
        for pool in ("fermionic", "qubit-excitation", "qubit"):
            for gtol in sorted({STANDARD_TOLERANCE, MOLECULES[m][2]}, reverse=True):
                r = adapt_row(records, f"adapt/{m}/zelt/{pool}/{gtol:g}", exact)
                if r is None or not r["finished"] or m not in meta["hardware"]:
                    continue
                d = r["data"]
                w(f"| {m} | {pool} | {gtol:g} | {len(d['operators'])} | "
                  f"{r.get('error_mha', float('nan')):.4f} | "
                  f"{'yes' if r.get('error_mha', 1e9) < CHEMICAL_ACCURACY * 1e3 else 'no'} | "
                  f"{d['cnot_count']} | {d['energy_evaluations']} | {fmt_s(d['seconds'])} |")
    w("")

    # Case 3
    w("## Against the peers' adaptive searches\n")
    w("PennyLane: the adaptive loop of its documentation's adaptive-circuit example with the "
      "pool of `qml.qchem.excitations` (singles, then doubles, in that order), `lightning.qubit` "
      "with adjoint gradients: the pool's gradients at theta = 0 (every excitation appended at "
      "angle 0 to the current circuit, one `qml.grad`), the largest one appended, every angle "
      "re-optimised with scipy's L-BFGS-B (value and gradient in one autograd call, the options "
      "zelt_vqe.adapt uses: gtol 1e-6, ftol 1e-12), stopping when the largest pool gradient is "
      "below 1e-3. Those optimiser options are tighter than scipy's defaults, so each step "
      "takes more iterations than with the defaults; they are what makes the two searches' "
      "energies comparable to 1e-6. Those excitations are zelt's qubit-excitation pool in the same order, so "
      "both searches should pick the same operators in the same order and end at the same "
      "energy; the table checks it. One thread each, the same Hamiltonian.\n")
    w("| molecule | qubits | PennyLane | zelt, qubit-excitation | zelt faster by | same "
      "operators, same order | energy difference (Ha) | operators | error (mHa) | zelt, "
      "fermionic | PennyLane as first reported |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    comparison = []
    for m in meta["pennylane"]:
        exact = exact_energy(records, m)
        p = adapt_row(records, f"adapt/{m}/pennylane/qubit-excitation/{STANDARD_TOLERANCE:g}",
                      exact)
        z = adapt_row(records, f"adapt/{m}/zelt/qubit-excitation/{STANDARD_TOLERANCE:g}", exact)
        f = adapt_row(records, f"adapt/{m}/zelt/fermionic/{STANDARD_TOLERANCE:g}", exact)
        if p is None:
            continue
        pd, zd = p["data"], z and z["data"]
        finished = pd is not None and pd.get("finished")
        entry = {"molecule": m, "pennylane_finished": finished,
                 "pennylane_seconds": pd["seconds"] if finished else None,
                 "zelt_seconds": zd and zd["seconds"]}
        if finished and zd:
            entry["same_operators"] = pd["operators"] == zd["operators"]
            entry["energy_difference"] = abs(pd["energy"] - zd["energy"])
            entry["ratio"] = pd["seconds"] / zd["seconds"]
        comparison.append(entry)
        if finished:
            peer = fmt_s(pd["seconds"])
        elif p["timed_out"]:
            steps = len(pd["operators"]) if pd else 0
            peer = (f"did not finish in {p['cap']:.0f} s ({steps} operators by then"
                    + (f", {(pd['energy'] - exact) * 1e3:.2f} mHa" if pd and exact else "")
                    + ")")
            if steps and zd:
                # How far the two agree: zelt's first operators and its energy at that step.
                at = {s["num_operators"]: s["energy"] for s in zd["history"]}
                entry["same_operators_so_far"] = pd["operators"] == zd["operators"][:steps]
                entry["energy_difference_so_far"] = abs(pd["energy"] - at[steps])
                peer += (f"; its {steps} operators are zelt's first {steps}"
                         if entry["same_operators_so_far"] else "; **other operators**")
                peer += f", energies {entry['energy_difference_so_far']:.1e} Ha apart there"
        else:
            peer = "failed"
        w(f"| {m} | {zd['qubits'] if zd else '-'} | {peer} | {fmt_s(zd and zd['seconds'])} | "
          f"{fmt_x(entry.get('ratio'))} | "
          + ({True: "yes", False: "**no**"}.get(entry.get("same_operators"), "-")) + " | "
          + (f"{entry['energy_difference']:.1e}" if "energy_difference" in entry else "-")
          + f" | {len(zd['operators']) if zd else '-'} | "
          + (f"{z['error_mha']:.4f}" if z and "error_mha" in z else "-") + " | "
          f"{fmt_s(f and f['data'] and f['data']['seconds'])} | "
          + (f"{REPORTED['pennylane'][m]} s" if m in REPORTED["pennylane"] else "-") + " |")
    meta["comparison"] = comparison
    q = adapt_row(records, f"adapt/LiH/qiskit/uccsd/{STANDARD_TOLERANCE:g}",
                  exact_energy(records, "LiH"))
    w("")
    if q is not None:
        qd = q["data"]
        if qd:
            w(f"Qiskit: qiskit-algorithms' `AdaptVQE` over `VQE` with qiskit-nature's `UCCSD` "
              "(Jordan-Wigner, spin-blocked order: the same fermionic Hamiltonian reordered with "
              "OpenFermion's `up_then_down`), the reference `StatevectorEstimator` and "
              f"qiskit-algorithms' L-BFGS-B, gradient threshold 1e-3, on LiH: "
              f"{fmt_s(qd['seconds'])}, {qd['operators']} operators, error "
              f"{(qd['energy'] - exact_energy(records, 'LiH')) * 1e3:.4f} mHa (first reported: "
              f"{REPORTED['qiskit']['LiH']} s); zelt's fermionic search of LiH took "
              + fmt_s((data(records, "adapt/LiH/zelt/fermionic/0.001") or {}).get("seconds"))
              + ".\n")
        elif q["timed_out"]:
            w(f"Qiskit's AdaptVQE on LiH did not finish in {q['cap']:.0f} s.\n")
        else:
            w("Qiskit's AdaptVQE on LiH failed: `" + records[q["name"]]["log_tail"]
              .strip().splitlines()[-1] + "`.\n")

    # Where the time goes
    w("## Where zelt's search spends its time\n")
    w("Estimated from one timed pool-gradient pass and one energy-and-gradient evaluation on "
      "each search's final ansatz: a pass per step, an evaluation per optimiser call (its cost "
      "taken as proportional to the number of operators so far).\n")
    w("| search | pool size | one pool-gradient pass | one evaluation (final ansatz) | pool "
      "gradients | optimiser | measured wall time |")
    w("|---|---|---|---|---|---|---|")
    for m, gtol in [(m, t) for m in meta["molecules"]
                    for t in sorted({STANDARD_TOLERANCE, MOLECULES[m][2]}, reverse=True)]:
        d = data(records, f"adapt/{m}/zelt/fermionic/{gtol:g}")
        split = d and d.get("finished", True) and profile_split(d)
        if not split:
            continue
        total = split[0] + split[1]
        w(f"| {m} fermionic {gtol:g} | {d['profile']['pool_size']} | "
          f"{fmt_s(d['profile']['pool_gradients_seconds'])} | "
          f"{fmt_s(d['profile']['evaluation_seconds'])} | {fmt_s(split[0])} "
          f"({100 * split[0] / total:.0f}%) | {fmt_s(split[1])} ({100 * split[1] / total:.0f}%) "
          f"| {fmt_s(d['seconds'])} |")
    w("")
    w("## Convergence\n")
    w("![error per step](vqe-benchmarks.png)\n")
    w("Energy above the exact sector energy after each step of zelt's fermionic searches (the "
      "largest-gradient tolerance: 1e-4 for H6 and N2, 1e-3 otherwise, and 1e-3 "
      "where the tighter search did not finish); H2's single step reaches the exact energy to "
      "rounding and is drawn at the plot's floor, 1e-3 mHa.\n")
    w("## Targets, and where they fall short\n")
    w("Each target with the figure measured in this run; **short** marks the ones missed.\n")
    for line in targets(records, rows, comparison, meta) + new_targets(records):
        w(f"- {line}")
    w("")
    return "\n".join(out)


def targets(records, rows, comparison, meta):
    """One line per target: what was aimed at, what was measured, met or not."""
    lines = []
    for r in rows:
        if "energy_ratio" not in r:
            continue
        goal = 30 if r["qubits"] <= 14 else 5
        met = r["gradient_ratio"] >= goal
        lines.append(f"{r['molecule']} ({r['qubits']} qubits, {r['threads']} thread"
                     f"{'s' if r['threads'] > 1 else ''}): energy + gradient "
                     f"{fmt_x(r['gradient_ratio'])} "
                     f"faster than Lightning, energy alone {fmt_x(r['energy_ratio'])} (target "
                     f">= {goal}x): {'met' if met else '**short**'}"
                     + ("" if met or not r["pennylane"].get("overhead_seconds") else
                        f"; Lightning's call without gates alone takes "
                        f"{fmt_s(r['pennylane']['overhead_seconds'])} of its "
                        f"{fmt_s(r['pennylane']['gradient_seconds'])}, zelt's energy + gradient "
                        f"{fmt_s(r['zelt_qe']['gradient_seconds'])}") + ".")
    for r in rows:
        for key, label in (("zelt_qe", "qubit-excitation"), ("zelt_fermionic", "fermionic")):
            d = r[key]
            if d is None:
                continue
            ratio = d["gradient_seconds"] / d["energy_seconds"]
            lines.append(f"{r['molecule']} {label}, {r['threads']} thread"
                         f"{'s' if r['threads'] > 1 else ''}: energy + gradient costs "
                         f"{ratio:.2f} energies (target <= 3): "
                         f"{'met' if ratio <= 3 else '**short**'}.")
    for name, label in (("exact/N2-20/zelt", "1 thread"),
                        ("exact/N2-20/zelt/6", f"{MULTI_THREADS} threads")):
        d = data(records, name)
        if d:
            lines.append(f"N2 at 20 qubits, exact sector energy on {label}: "
                         f"{fmt_s(d['seconds'])} (target under 2 minutes): "
                         f"{'met' if d['seconds'] < 120 else '**short**'}.")
    for m in meta["molecules"]:
        gtol = MOLECULES[m][2]
        r = adapt_row(records, f"adapt/{m}/zelt/fermionic/{gtol:g}", exact_energy(records, m))
        if r and not r["finished"]:
            lines.append(f"{m} fermionic, tolerance {gtol:g}: did not finish in {r['cap']:.0f} s: "
                         "**short** (the 1e-3 search's figures follow).")
            r = adapt_row(records, f"adapt/{m}/zelt/fermionic/{STANDARD_TOLERANCE:g}",
                          exact_energy(records, m))
            gtol = STANDARD_TOLERANCE
        if r and r["finished"] and "error_mha" in r:
            d = r["data"]
            growth = d["peak_bytes"] - d["base_bytes"]
            budget = 3 * d["state_bytes"] + 64 * MIB
            ok = r["error_mha"] < CHEMICAL_ACCURACY * 1e3
            lines.append(f"{m} fermionic, tolerance {gtol:g}: error {r['error_mha']:.4f} mHa "
                         f"({'within' if ok else '**outside**'} chemical accuracy); memory "
                         f"growth {mib(growth)} MiB against a budget of {mib(budget)} MiB: "
                         f"{'met' if growth <= budget else '**short**'}.")
    for c in comparison:
        if c.get("ratio") is not None:
            lines.append(f"{c['molecule']}: zelt's search {fmt_x(c['ratio'])} faster than "
                         f"PennyLane's ({fmt_s(c['zelt_seconds'])} against "
                         f"{fmt_s(c['pennylane_seconds'])}), "
                         + ("the same operators in the same order" if c["same_operators"]
                            else "**different operators**")
                         + f", energies {c['energy_difference']:.1e} Ha apart (check: within "
                         f"1e-6: {'yes' if c['energy_difference'] < 1e-6 else '**no**'}).")
    return lines


def plot(records, meta, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 5.5))
    floor = 1e-3  # mHa: H2's one step lands on the exact energy to rounding, drawn here
    for m in meta["molecules"]:
        # The example's recipe, or the standard tolerance where that search did not finish.
        for gtol in (MOLECULES[m][2], STANDARD_TOLERANCE):
            d = data(records, f"adapt/{m}/zelt/fermionic/{gtol:g}")
            if d is not None and d.get("finished", True):
                break
        exact = exact_energy(records, m)
        if d is None or exact is None or not d.get("finished", True):
            continue
        steps = [s["num_operators"] for s in d["history"]]
        errors = [max((s["energy"] - exact) * 1e3, floor) for s in d["history"]]
        recipe = "" if gtol == MOLECULES[m][2] else f", tolerance {gtol:g}"
        ax.plot(steps, errors, marker="o", markersize=3,
                label=f"{m} ({d['qubits']} qubits{recipe})")
    ax.axhline(CHEMICAL_ACCURACY * 1e3, color="black", linestyle="--", linewidth=1)
    ax.text(0.99, CHEMICAL_ACCURACY * 1e3 * 1.15, "chemical accuracy (1.6 mHa)", fontsize=9,
            ha="right", va="bottom", transform=ax.get_yaxis_transform())
    ax.set_ylim(bottom=floor / 2)
    ax.set_yscale("log")
    ax.set_xlabel("operators in the ansatz (adapt step)")
    ax.set_ylabel("energy above the exact sector energy (mHa)")
    ax.set_title("zelt_vqe.adapt, fermionic pool, STO-3G (1e-4 tolerance for H6 and N2)")
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def partial(folder, records, loads, meta, only):
    """After a run of some jobs (--partial --only): their records and rows go into
    docs/vqe-benchmarks.json beside the full run's, and the sections and target lines they feed
    into build-bench/vqe/partial.md, to be placed on the page by hand."""
    for status in sorted(folder.glob("*.status.json")):
        record = json.loads(status.read_text())
        records.setdefault(record["spec"]["name"], dict(record, reused=True))
    page = json.loads((DOCS / "vqe-benchmarks.json").read_text())
    ran = {name: r for name, r in records.items() if not r.get("reused")}
    # A job run again replaces its earlier pass: the json holds the pass the page shows (git
    # keeps the earlier ones).
    page.pop("superseded", None)
    page["jobs"].update(ran)
    if ran:
        # With --reuse and nothing left to run, the sections are only written again.
        page.setdefault("partial_runs", []).append(
            {"date": meta["date"], "command": f"python bench/vqe.py --partial --only {only}",
             "cpus": meta["cpus"], "load_start": meta["load_start"],
             "load_end": list(os.getloadavg()), "load_samples": loads, "jobs": sorted(ran)})
    page["state_rows"] = state_rows(page["jobs"])
    page["bandwidth_rows"] = bandwidth_rows(page["jobs"])
    (DOCS / "vqe-benchmarks.json").write_text(json.dumps(page, indent=1))
    text = new_sections(records, meta["cpus"], level="###") + [
        "Targets:\n"] + [f"- {line}" for line in new_targets(records)] + [""]
    (folder / "partial.md").write_text("\n".join(text))
    suite.log(f"wrote {folder / 'partial.md'}; {len(ran)} records added to "
              f"{DOCS / 'vqe-benchmarks.json'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="H2, LiH and BeH2 only, into build-bench/vqe-quick/")
    parser.add_argument("--cpus", type=int, default=min(8, len(ALLOWED)),
                        help="how many CPUs of this process's set the jobs spread over "
                             "(default 8)")
    parser.add_argument("--cpu-list", default="",
                        help="the CPUs to spread over, comma-separated (instead of --cpus)")
    parser.add_argument("--reuse", action="store_true",
                        help="keep the jobs that the previous run in the same folder finished")
    parser.add_argument("--only", default="",
                        help="comma-separated job-name prefixes to run (for report work)")
    parser.add_argument("--partial", action="store_true",
                        help="with --only: add the jobs' records to docs/vqe-benchmarks.json and "
                             "write the sections they feed to build-bench/vqe/partial.md, "
                             "leaving the page and its plot as they are (with --reuse: only "
                             "write the sections again)")
    parser.add_argument("--job", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.job:
        spec = json.loads(args.job)
        JOBS[spec["kind"]](spec, pathlib.Path(args.out))
        return
    folder = ROOT / "build-bench" / ("vqe-quick" if args.quick else "vqe")
    folder.mkdir(parents=True, exist_ok=True)
    target = folder if args.quick else DOCS
    cpus = ([int(c) for c in args.cpu_list.split(",")] if args.cpu_list else
            ALLOWED[-args.cpus:])
    jobs = plan(args.quick)
    if not args.quick:
        # The exact energy of N2 at 20 qubits once more on the multi-threaded rows' CPUs.
        jobs.append(job("exact/N2-20/zelt/6", "exact", cpus=MULTI_THREADS, molecule="N2-20",
                        lib="zelt"))
    # The exclusive jobs last (a stable sort): each waits for every running job to end, and the
    # jobs queued behind it would wait too.
    jobs.sort(key=lambda j: bool(j.get("exclusive")))
    if args.only:
        prefixes = args.only.split(",")
        jobs = [j for j in jobs if any(j["name"].startswith(p) for p in prefixes)]
    elif args.partial:
        sys.exit("--partial needs --only")
    if not jobs:
        sys.exit("no job matches --only")
    if max(j["cpus"] for j in jobs) > len(cpus):
        sys.exit(f"a job needs {max(j['cpus'] for j in jobs)} CPUs; --cpus is {len(cpus)}")
    info = suite.machine_info()
    start = time.perf_counter()
    meta = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"),
            "command": "python bench/vqe.py" + (" --quick" if args.quick else ""),
            "lscpu_model": lscpu_model(), "cpus": cpus, "cpus_used": len(cpus),
            "load_start": list(os.getloadavg()), "versions": versions(),
            "molecules": [m for m in ADAPT_MOLECULES if any(
                j["name"].startswith(f"adapt/{m}/zelt") for j in plan(args.quick))],
            "hardware": ["LiH"] if args.quick else HARDWARE_MOLECULES,
            "pennylane": ["H2", "LiH"] if args.quick else PENNYLANE_MOLECULES,
            "multi_threads": MULTI_THREADS, "angle": ANGLE, "seed": SEED}
    suite.log(f"{len(jobs)} jobs on CPUs {cpus}; load average {meta['load_start']}")
    records, loads = schedule(jobs, cpus, folder, args.reuse)
    if args.partial:
        partial(folder, records, loads, meta, args.only)
        return
    # The page covers every job this folder holds, from this run or (with --only) earlier ones.
    for status in sorted(folder.glob("*.status.json")):
        record = json.loads(status.read_text())
        records.setdefault(record["spec"]["name"], dict(record, reused=True))
    meta["elapsed"] = time.perf_counter() - start
    meta["load_end"] = list(os.getloadavg())
    # Load averages that a sampler (`while sleep 30; do cat /proc/loadavg; done`) wrote beside
    # the run, if one did: "HH:MM:SS load1 load5 load15" lines.
    samples = folder / "load.txt"
    if samples.exists():
        meta["load_samples"] = [float(line.split()[1]) for line in
                                samples.read_text().splitlines() if len(line.split()) >= 2]
    else:
        meta["load_samples"] = loads
    # A page rebuilt from finished jobs alone keeps the date, load and duration of their run.
    saved = folder / "meta.json"
    if all(r.get("reused") for r in records.values()) and saved.exists():
        kept = json.loads(saved.read_text())
        meta.update({k: kept[k] for k in ("date", "elapsed", "load_start", "load_end")})
        meta["load_samples"] = meta.get("load_samples") or kept.get("load_samples")
        meta["earlier_passes"] = kept.get("earlier_passes")
    else:
        saved.write_text(json.dumps(meta))
    page = write_page(folder, records, info, meta)
    (target / "vqe-benchmarks.md").write_text(page)
    plot(records, meta, target / "vqe-benchmarks.png")
    (target / "vqe-benchmarks.json").write_text(json.dumps(
        {"machine": info, "meta": meta, "jobs": records,
         "gradient_rows": [{k: v for k, v in r.items() if k not in ("zelt_qe", "zelt_fermionic",
                                                                    "pennylane")}
                           for r in gradient_rows(records)]}, indent=1))
    suite.log(f"wrote {target / 'vqe-benchmarks.md'} in {meta['elapsed'] / 60:.1f} min")


if __name__ == "__main__":
    main()
