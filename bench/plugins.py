"""The toolkit plugins against the toolkits' own simulators, side by side in one run.

PennyLane: a QNode of the UCCSD circuit (qml.UCCSD from the Hartree-Fock state, every single and
double excitation) and its Hamiltonian, energy and adjoint gradient, on zelt.qubit and on
lightning.qubit; the share of zelt.qubit's call that is PennyLane's own work (the tape, its
preprocessing, the interface) is the call's time less the device's execute.

Qiskit: the same molecules' UCCSD circuit of qiskit-nature (one PauliEvolutionGate per
excitation) and Hamiltonian through zelt_qiskit.Estimator, StatevectorEstimator and Qiskit Aer's
EstimatorV2, one PUB of one parameter set; then qiskit-algorithms' AdaptVQE end to end, each in a
process of its own with a time cap.

    python bench/plugins.py                      # LiH and BeH2, writes docs/plugins.json
    python bench/plugins.py --molecules LiH BeH2 N2-20 --adapt LiH
    taskset -c 3 python bench/plugins.py ...     # the threads: the CPUs of the affinity mask

Needs the bench environment (bench/requirements.txt: PySCF, OpenFermion-PySCF, PennyLane
Lightning, Qiskit Aer, qiskit-nature, qiskit-algorithms) and zelt with both plugin extras. Every
library runs on the same CPUs: zelt's pool follows the affinity mask, OMP_NUM_THREADS (set here
to its size before any import) serves Lightning and Aer.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

CPUS = len(os.sched_getaffinity(0))
os.environ.setdefault("OMP_NUM_THREADS", str(CPUS))
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "examples"))

SEED = 7
ANGLE = 0.1


def median_time(fn, repeats, warm_up=True):
    if warm_up:
        fn()  # compiles, fills the caches
    times = []
    out = None
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def molecule(name):
    from vqe import hamiltonian_of

    return hamiltonian_of(name)


def angles(count):
    import numpy as np

    return np.random.default_rng(SEED).uniform(-ANGLE, ANGLE, count)


def pennylane_rows(name, repeats, peers):
    import numpy as np
    import pennylane as qml
    from pennylane import numpy as pnp

    operator, qubits, electrons = molecule(name)
    hamiltonian = qml.from_openfermion(operator, wires=list(range(qubits)))
    hf = qml.qchem.hf_state(electrons, qubits)
    singles, doubles = qml.qchem.excitations(electrons, qubits)
    s_wires, d_wires = qml.qchem.excitations_to_wires(singles, doubles)
    x = pnp.array(angles(len(singles) + len(doubles)), requires_grad=True)

    def circuit(params):
        qml.UCCSD(params, wires=range(qubits), s_wires=s_wires, d_wires=d_wires, init_state=hf)
        return qml.expval(hamiltonian)

    def empty(params):
        qml.BasisState(hf, wires=range(qubits))
        return qml.expval(hamiltonian)

    row = {"molecule": name, "qubits": qubits, "parameters": len(x), "terms": len(hamiltonian)}
    results = {}
    for device_name in ["zelt.qubit"] + peers:
        dev = qml.device(device_name, wires=qubits)
        device_seconds = [0.0]
        if device_name == "zelt.qubit":
            for method in ("execute", "execute_and_compute_derivatives"):
                inner = getattr(dev, method)

                def timed(*args, _inner=inner, **kwargs):
                    t = time.perf_counter()
                    try:
                        return _inner(*args, **kwargs)
                    finally:
                        device_seconds[0] += time.perf_counter() - t

                setattr(dev, method, timed)
        qnode = qml.QNode(circuit, dev, diff_method="adjoint")
        grad = qml.grad(qnode)
        # A peer's calls at 16 qubits and more take minutes: one call each, no warm-up.
        slow = device_name != "zelt.qubit" and qubits >= 16
        reps = 1 if slow else repeats
        device_seconds[0] = 0.0
        energy_time, energy = median_time(lambda: qnode(x), reps, not slow)
        energy_device = device_seconds[0] / (reps + (not slow))
        device_seconds[0] = 0.0
        grad_time, gradient = median_time(lambda: grad(x), reps, not slow)
        grad_device = device_seconds[0] / (reps + (not slow))
        empty_time, _ = median_time(lambda: qml.QNode(empty, dev)(x), reps, not slow)
        results[device_name] = {
            "energy_s": energy_time, "gradient_s": grad_time, "empty_call_s": empty_time,
            "energy": float(energy), "gradient": [float(g) for g in gradient]}
        if device_name == "zelt.qubit":
            results[device_name]["energy_device_s"] = energy_device
            results[device_name]["gradient_device_s"] = grad_device
        print(f"  pennylane {name} {device_name}: energy {energy_time:.4g} s, energy + gradient "
              f"{grad_time:.4g} s", flush=True)
    ours = results["zelt.qubit"]
    for peer in peers:
        ours[f"energy_difference_{peer}"] = abs(ours["energy"] - results[peer]["energy"])
        ours[f"gradient_difference_{peer}"] = float(np.max(np.abs(
            np.array(ours["gradient"]) - results[peer]["gradient"])))
    row["results"] = results
    return row


def qiskit_problem(name):
    """qiskit-nature's UCCSD circuit (from Hartree-Fock, Jordan-Wigner) and the molecule's
    Hamiltonian in qiskit-nature's spin order (spin up on the low qubits)."""
    import openfermion
    from qiskit.quantum_info import SparsePauliOp
    from qiskit_nature.second_q.circuit.library import UCCSD, HartreeFock
    from qiskit_nature.second_q.mappers import JordanWignerMapper
    from vqe import MOLECULES

    import openfermionpyscf

    geometry, frozen, _ = MOLECULES[name]
    if frozen:
        raise SystemExit(f"{name} has a frozen core; the Qiskit rows take molecules without one")
    data = openfermionpyscf.run_pyscf(
        openfermion.MolecularData(geometry, "sto-3g", multiplicity=1, charge=0))
    qubits, electrons = data.n_qubits, data.n_electrons
    fermionic = openfermion.get_fermion_operator(data.get_molecular_hamiltonian())
    blocked = openfermion.reorder(fermionic, openfermion.up_then_down, num_modes=qubits)
    operator = openfermion.jordan_wigner(blocked)
    labels = [("".join(p for _, p in factors), [q for q, _ in factors], complex(c))
              for factors, c in operator.terms.items()]
    hamiltonian = SparsePauliOp.from_sparse_list(labels, num_qubits=qubits).simplify()
    spatial = qubits // 2
    mapper = JordanWignerMapper()
    pair = (electrons // 2, electrons // 2)
    ansatz = UCCSD(spatial, pair, mapper, initial_state=HartreeFock(spatial, pair, mapper))
    return qubits, hamiltonian, ansatz


def qiskit_rows(name, repeats, peers, statevector_max_qubits):
    from qiskit import transpile
    from qiskit.primitives import StatevectorEstimator

    from zelt_qiskit import Estimator

    qubits, hamiltonian, ansatz = qiskit_problem(name)
    values = angles(ansatz.num_parameters)
    row = {"molecule": name, "qubits": qubits, "parameters": ansatz.num_parameters,
           "terms": len(hamiltonian)}
    estimators = {"zelt": (Estimator(), ansatz)}
    # StatevectorEstimator exponentiates each evolution gate's dense matrix: a minute a call at 12
    # qubits, hours at 14 and more.
    if "statevector" in peers and qubits <= statevector_max_qubits:
        estimators["statevector"] = (StatevectorEstimator(), ansatz)
    if "aer" in peers:
        from qiskit_aer import AerSimulator
        from qiskit_aer.primitives import EstimatorV2 as AerEstimator

        t = time.perf_counter()
        lowered = transpile(ansatz, AerSimulator(method="statevector"), optimization_level=0)
        row["aer_transpile_s"] = time.perf_counter() - t
        estimators["aer"] = (AerEstimator(options={"backend_options": {
            "method": "statevector", "max_parallel_threads": CPUS}}), lowered)
    results = {}
    for label, (estimator, circuit) in estimators.items():
        # StatevectorEstimator takes a minute a call at 12 qubits: one call, no warm-up.
        slow = label == "statevector"
        reps = 1 if slow else repeats
        seconds, evs = median_time(
            lambda: estimator.run([(circuit, hamiltonian, values)]).result()[0].data.evs, reps,
            not slow)
        results[label] = {"energy_s": seconds, "energy": float(evs)}
        print(f"  qiskit {name} {label}: energy {seconds:.4g} s ({float(evs):.12f})", flush=True)
    for label in results:
        if label != "zelt":
            results["zelt"][f"energy_difference_{label}"] = abs(
                results["zelt"]["energy"] - results[label]["energy"])
    row["results"] = results
    return row


def adapt_job(name, label):
    """qiskit-algorithms' AdaptVQE with the UCCSD pool on one estimator; prints one JSON line."""
    from qiskit.primitives import StatevectorEstimator
    from qiskit_algorithms import VQE, AdaptVQE
    from qiskit_algorithms.optimizers import L_BFGS_B

    qubits, hamiltonian, ansatz = qiskit_problem(name)
    if label == "zelt":
        from zelt_qiskit import Estimator

        estimator = Estimator()
    elif label == "aer":
        from qiskit_aer.primitives import EstimatorV2 as AerEstimator

        estimator = AerEstimator(options={"backend_options": {
            "method": "statevector", "max_parallel_threads": CPUS}})
    else:
        estimator = StatevectorEstimator()
    vqe = VQE(estimator, ansatz, L_BFGS_B())
    adapt = AdaptVQE(vqe, gradient_threshold=1e-3)
    t = time.perf_counter()
    result = adapt.compute_minimum_eigenvalue(hamiltonian)
    print(json.dumps({"energy": float(result.eigenvalue.real), "seconds":
                      time.perf_counter() - t, "operators": len(result.optimal_point),
                      "iterations": result.num_iterations,
                      "termination": str(result.termination_criterion)}), flush=True)


def adapt_rows(name, peers, cap):
    row = {"molecule": name, "results": {}}
    for label in ["zelt"] + peers:
        t = time.perf_counter()
        try:
            out = subprocess.run([sys.executable, __file__, "--adapt-job", name, label],
                                 capture_output=True, text=True, timeout=cap)
            if out.returncode == 0:
                found = json.loads(out.stdout.strip().splitlines()[-1])
            else:
                # The error that ended the job, from the chain of its traceback.
                errors = [line for line in out.stderr.splitlines()
                          if line and not line.startswith((" ", "Traceback", "The above",
                                                           "During handling"))]
                found = {"failed": errors[0] if errors else out.stderr[-300:]}
        except subprocess.TimeoutExpired:
            found = {"stopped_after_s": cap}
        found["wall_s"] = time.perf_counter() - t
        row["results"][label] = found
        print(f"  adapt {name} {label}: {found}", flush=True)
    return row


def fmt(seconds):
    if seconds is None:
        return "–"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds:.3g} s"


def tables(report):
    """The page's tables (Markdown) from a report."""
    lines = ["| molecule | qubits | parameters | H terms | zelt.qubit energy | zelt.qubit energy + "
             "gradient | of which PennyLane's own (energy, energy + gradient) | lightning.qubit "
             "energy | lightning.qubit energy + gradient | energy: faster by | energy + "
             "gradient: faster by | energy difference | largest gradient difference |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for row in report["pennylane"]:
        ours, peer = row["results"]["zelt.qubit"], row["results"].get("lightning.qubit")
        share = (f"{1 - ours['energy_device_s'] / ours['energy_s']:.0%}, "
                 f"{1 - ours['gradient_device_s'] / ours['gradient_s']:.0%}")
        lines.append(
            f"| {row['molecule']} | {row['qubits']} | {row['parameters']} | {row['terms']} | "
            f"{fmt(ours['energy_s'])} | {fmt(ours['gradient_s'])} | {share} | "
            + (f"{fmt(peer['energy_s'])} | {fmt(peer['gradient_s'])} | "
               f"{peer['energy_s'] / ours['energy_s']:.0f}x | "
               f"{peer['gradient_s'] / ours['gradient_s']:.0f}x | "
               f"{ours['energy_difference_lightning.qubit']:.1e} | "
               f"{ours['gradient_difference_lightning.qubit']:.1e} |" if peer else
               "– | – | – | – | – | – |"))
    lines += ["", "| molecule | qubits | parameters | H terms | zelt_qiskit.Estimator | "
              "StatevectorEstimator | Qiskit Aer EstimatorV2 | faster than StatevectorEstimator "
              "| faster than Aer | largest energy difference |",
              "|---|---|---|---|---|---|---|---|---|---|"]
    for row in report["qiskit"]:
        r = row["results"]
        ours = r["zelt"]["energy_s"]
        sv, aer = r.get("statevector", {}).get("energy_s"), r.get("aer", {}).get("energy_s")
        diffs = [v for k, v in r["zelt"].items() if k.startswith("energy_difference")]
        lines.append(
            f"| {row['molecule']} | {row['qubits']} | {row['parameters']} | {row['terms']} | "
            f"{fmt(ours)} | {fmt(sv)} | {fmt(aer)} | "
            f"{f'{sv / ours:.0f}x' if sv else '–'} | {f'{aer / ours:.0f}x' if aer else '–'} | "
            f"{max(diffs):.1e} |")
    if report["adapt"]:
        lines += ["", "| molecule | estimator | energy | operators | iterations | time |",
                  "|---|---|---|---|---|---|"]
        for row in report["adapt"]:
            for label, r in row["results"].items():
                if "energy" in r:
                    lines.append(f"| {row['molecule']} | {label} | {r['energy']:.8f} | "
                                 f"{r['operators']} | {r['iterations']} | {fmt(r['seconds'])} |")
                elif "failed" in r:
                    lines.append(f"| {row['molecule']} | {label} | failed: {r['failed']} | – | "
                                 "– | – |")
                else:
                    lines.append(f"| {row['molecule']} | {label} | stopped after "
                                 f"{fmt(r['stopped_after_s'])} | – | – | – |")
    return "\n".join(lines)


def versions():
    import importlib.metadata as md

    out = {}
    for package in ("zelt-quantum", "pennylane", "pennylane-lightning", "qiskit", "qiskit-aer",
                    "qiskit-algorithms", "qiskit-nature", "numpy"):
        try:
            out[package] = md.version(package)
        except md.PackageNotFoundError:
            out[package] = None
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--molecules", nargs="*", default=["LiH", "BeH2"])
    parser.add_argument("--qiskit-molecules", nargs="*", default=None,
                        help="the molecules of the estimator rows (default: --molecules)")
    parser.add_argument("--adapt", nargs="*", default=["LiH"])
    parser.add_argument("--adapt-cap", type=float, default=600.0)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--pennylane-peers", nargs="*", default=["lightning.qubit"])
    parser.add_argument("--qiskit-peers", nargs="*", default=["statevector", "aer"])
    parser.add_argument("--statevector-max-qubits", type=int, default=12)
    parser.add_argument("--out", default=str(ROOT / "docs" / "plugins.json"))
    parser.add_argument("--tables", metavar="REPORT", help="print the page's tables of a report")
    parser.add_argument("--adapt-job", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.tables:
        print(tables(json.loads(pathlib.Path(args.tables).read_text())))
        return
    if args.adapt_job:
        adapt_job(*args.adapt_job)
        return
    report = {"started": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "cpus": CPUS,
              "affinity": sorted(os.sched_getaffinity(0)), "versions": versions(),
              "load_average_start": os.getloadavg(), "pennylane": [], "qiskit": [], "adapt": []}
    for name in args.molecules:
        report["pennylane"].append(pennylane_rows(name, args.repeats, args.pennylane_peers))
    for name in args.molecules if args.qiskit_molecules is None else args.qiskit_molecules:
        report["qiskit"].append(qiskit_rows(name, args.repeats, args.qiskit_peers,
                                            args.statevector_max_qubits))
    for name in args.adapt:
        report["adapt"].append(adapt_rows(name, args.qiskit_peers, args.adapt_cap))
    report["load_average_end"] = os.getloadavg()
    pathlib.Path(args.out).write_text(json.dumps(report, indent=1) + "\n")
    print(tables(report))
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
