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

    result = zelt_vqe.adapt(hamiltonian, qubits, electrons, pool=spec["pool"],
                            gradient_tolerance=spec["gtol"], verbose=False, callback=step)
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
                                         options=DEFAULT_OPTIMIZER_OPTIONS)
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


JOBS = {"gradient": job_gradient, "exact": job_exact, "adapt-zelt": job_adapt_zelt,
        "adapt-pennylane": job_adapt_pennylane, "adapt-qiskit": job_adapt_qiskit}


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
    waits, and so do the jobs after it). Returns name -> record."""
    free = list(cpus)
    pending = list(jobs)
    running = {}
    records = {}
    while pending or running:
        while pending and pending[0]["cpus"] <= len(free):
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
    return records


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

    # Case 2
    w("## Adaptive search\n")
    w("`zelt_vqe.adapt(H, qubits, electrons, pool=..., gradient_tolerance=...)`: from the "
      "Hartree-Fock state, the pool gradients at the current optimum, the largest one's "
      "operator appended, every angle re-optimised with L-BFGS-B on exact gradients, until the "
      "largest pool gradient is below the tolerance. 1e-3 is the peers' usual recipe; H6 and N2 "
      "need 1e-4 (the recipe of `examples/adapt_molecules.py`) to end within chemical accuracy "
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
      "recipe of `examples/adapt_molecules.py`: 1e-4 for H6 and N2, 1e-3 otherwise, and 1e-3 "
      "where the tighter search did not finish); H2's single step reaches the exact energy to "
      "rounding and is drawn at the plot's floor, 1e-3 mHa.\n")
    w("## Targets, and where they fall short\n")
    w("Each target with the figure measured in this run; **short** marks the ones missed.\n")
    for line in targets(records, rows, comparison, meta):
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
    if args.only:
        prefixes = args.only.split(",")
        jobs = [j for j in jobs if any(j["name"].startswith(p) for p in prefixes)]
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
    records = schedule(jobs, cpus, folder, args.reuse)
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
