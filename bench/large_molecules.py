"""zelt_vqe on molecules of 24 and 28 qubits in their packed electron sector: the exact sector
energy (`ground_energy` on the spin sector of as many spin-up as spin-down electrons, checked
against PySCF's CASCI on the same active space), the adaptive
search to chemical accuracy with the default rule, and at 28 qubits one adaptive step of a
100-operator ansatz (the pool's gradients and the re-optimisation of every angle). Each
measurement runs in a process of its own, pinned to the CPUs given, and reports its wall time and
peak resident memory (VmHWM). Writes docs/vqe-large.md and .json.

    python bench/large_molecules.py                       # every case, 8 CPUs
    python bench/large_molecules.py --cases ground --molecules H2O-24 --cpus 4

Needs PySCF and OpenFermion (bench/requirements.txt).
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
CHEMICAL_ACCURACY = 1.6e-3

# name: (geometry in angstrom, basis, active orbitals, active electrons); the core is frozen
# (every orbital below the active space is doubly occupied).
MOLECULES = {
    "H2O-24": ([("O", (0, 0, 0.1173)), ("H", (0, 0.7572, -0.4692)), ("H", (0, -0.7572, -0.4692))],
               "6-31g", 12, 8),
    "N2-24": ([("N", (0, 0, 0)), ("N", (0, 0, 1.0977))], "6-31g", 12, 10),
    "N2-28": ([("N", (0, 0, 0)), ("N", (0, 0, 1.0977))], "cc-pvdz", 14, 10),
}
CASES = {"ground": ["H2O-24", "N2-24", "N2-28"], "adapt": ["H2O-24", "N2-24"], "step": ["N2-28"]}


def status_bytes(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def vm_hwm():
    return status_bytes("VmHWM")


def reset_peak():
    """Sets the process's peak resident memory to its current one (Linux 4.0 and later), so that
    VmHWM then measures the peak of what runs after; returns the resident bytes now."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    return status_bytes("VmRSS")


def active_space(name):
    """PySCF's CASCI of the molecule's active space, on restricted Hartree-Fock orbitals."""
    import pyscf.lib
    from pyscf import gto, mcscf, scf

    geometry, basis, norb, nelec = MOLECULES[name]
    # One thread: on several, PySCF's orbitals' signs vary from run to run.
    with pyscf.lib.with_omp_threads(1):
        mol = gto.M(atom=geometry, basis=basis, verbose=0)
        mf = scf.RHF(mol).run()
        return mcscf.CASCI(mf, norb, nelec)


def molecule(name):
    """(qubit operator, qubits, electrons, PySCF's CASCI) of the molecule's active space,
    Jordan-Wigner in OpenFermion's order (qubit 2i spatial orbital i up, 2i+1 down)."""
    import numpy as np
    import openfermion
    import pyscf.lib
    from pyscf import ao2mo

    _, _, norb, nelec = MOLECULES[name]
    cas = active_space(name)
    with pyscf.lib.with_omp_threads(1):
        h1, core = cas.get_h1eff()
        eri = ao2mo.restore(1, cas.get_h2eff(), norb)
    # OpenFermion's two-body integrals from the chemists' (pq|rs), as OpenFermion-PySCF makes them.
    one, two = openfermion.chem.molecular_data.spinorb_from_spatial(
        np.asarray(h1), np.asarray(eri).transpose(0, 2, 3, 1))
    operator = openfermion.jordan_wigner(openfermion.InteractionOperator(core, one, 0.5 * two))
    operator.compress(1e-12)
    return operator, 2 * norb, nelec, cas


def job(case, name):
    import numpy as np

    import zelt_vqe

    operator, qubits, electrons, cas = molecule(name)
    hamiltonian = zelt_vqe.Hamiltonian(operator)
    row = {"case": case, "molecule": name, "qubits": qubits, "electrons": electrons,
           "terms": len(operator.terms)}
    start = time.perf_counter()
    if case == "ground":
        # The sector of as many spin-up as spin-down electrons: these Hamiltonians have no spin
        # terms, so it holds every multiplet's member and the ground state (PySCF's CASCI solves
        # the same sector).
        half = (electrons // 2, electrons - electrons // 2)
        row["energy"] = zelt_vqe.ground_energy(hamiltonian, qubits, half)
        row["seconds"] = time.perf_counter() - start
        import pyscf.lib

        with pyscf.lib.with_omp_threads(len(os.sched_getaffinity(0))):
            start = time.perf_counter()
            row["pyscf_energy"] = float(cas.kernel()[0])
            row["pyscf_seconds"] = time.perf_counter() - start
    elif case == "adapt":
        # The search's own memory: the peak over the search less what the process held before it
        # (the interpreter, numpy, scipy, PySCF, OpenFermion and the Hamiltonian).
        resident = reset_peak()
        start = time.perf_counter()
        result = zelt_vqe.adapt(hamiltonian, qubits, electrons, verbose=True)
        row["seconds"] = time.perf_counter() - start
        row["search_peak_bytes"] = vm_hwm() - resident
        row["stored_amplitudes"] = zelt_vqe.Ansatz(qubits, (1 << electrons) - 1, []).stored_amplitudes
        row.update(energy=result.energy, operators=len(result.operators), reason=result.reason,
                   variance=result.variance, estimate_mha=result.error_estimate * 1e3,
                   iterations=sum(s.optimizer_iterations for s in result.history))
        import pyscf.lib

        with pyscf.lib.with_omp_threads(len(os.sched_getaffinity(0))):
            row["pyscf_energy"] = float(cas.kernel()[0])
        row["error_mha"] = (result.energy - row["pyscf_energy"]) * 1e3
        # When the search came within chemical accuracy of the exact energy, which it never sees.
        elapsed = 0.0
        for step in result.history:
            elapsed += step.seconds
            if step.energy - row["pyscf_energy"] < CHEMICAL_ACCURACY:
                row["within_chemical_accuracy_step"] = step.step
                row["within_chemical_accuracy_seconds"] = elapsed
                break
    else:
        # An ansatz of the 100 pool operators with the largest gradients at Hartree-Fock, every
        # angle optimised with the search's optimiser, then the pool's gradients there: the work of
        # one step of a search that has reached 100 operators (its optimiser starts from zero here,
        # which is more work than a search's step from the previous optimum).
        import scipy.optimize

        pool = zelt_vqe.pool("fermionic", qubits, electrons)
        hf = zelt_vqe.Ansatz(qubits, (1 << electrons) - 1, [])
        gradients = zelt_vqe.pool_gradients(hamiltonian, hf, [], [g for _, g in pool])
        row["pool_gradients_at_hf_seconds"] = time.perf_counter() - start
        chosen = [pool[k][1] for k in np.argsort(-np.abs(gradients), kind="stable")[:100]]
        ansatz = zelt_vqe.Ansatz(qubits, (1 << electrons) - 1, chosen)
        row["layout"], row["stored_amplitudes"] = ansatz.layout, ansatz.stored_amplitudes
        start = time.perf_counter()
        fit = scipy.optimize.minimize(lambda x: ansatz.energy_and_gradient(hamiltonian, x),
                                      np.zeros(100), jac=True, method="BFGS",
                                      options={"gtol": 1e-6, "maxiter": 10000})
        row["optimise_seconds"] = time.perf_counter() - start
        row["iterations"], row["energy"] = int(fit.nit), float(fit.fun)
        start = time.perf_counter()
        zelt_vqe.pool_gradients(hamiltonian, ansatz, fit.x, [g for _, g in pool])
        row["pool_gradients_seconds"] = time.perf_counter() - start
        row["pool"] = len(pool)
        row["seconds"] = row["optimise_seconds"] + row["pool_gradients_seconds"]
    row["peak_bytes"] = vm_hwm()
    print(json.dumps(row), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", nargs="*", default=list(CASES), choices=list(CASES))
    parser.add_argument("--molecules", nargs="*", default=None)
    parser.add_argument("--cpus", type=int, default=8)
    parser.add_argument("--cap", type=float, default=4 * 3600.0)
    parser.add_argument("--out", default=str(ROOT / "docs"))
    parser.add_argument("--job", nargs=2, metavar=("CASE", "MOLECULE"))
    args = parser.parse_args()
    if args.job:
        job(*args.job)
        return
    cpus = sorted(os.sched_getaffinity(0))[:args.cpus]
    rows = []
    for case in args.cases:
        for name in CASES[case]:
            if args.molecules and name not in args.molecules:
                continue
            command = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, __file__,
                       "--job", case, name]
            # The job's output (a search's progress lines) goes to a log as it runs.
            log = ROOT / "build-bench" / f"large-{case}-{name}.log"
            log.parent.mkdir(exist_ok=True)
            try:
                with open(log, "w") as out:
                    subprocess.run(command, stdout=out, text=True, timeout=args.cap, check=True)
                row = json.loads(log.read_text().strip().splitlines()[-1])
            except subprocess.TimeoutExpired:
                row = {"case": case, "molecule": name, "timeout": args.cap}
            rows.append(row)
            print(json.dumps(row), flush=True)
    out = pathlib.Path(args.out)
    machine = {"date": datetime.date.today().isoformat(), "cpus": len(cpus),
               "processor": platform.processor() or platform.machine()}
    # A run of some cases replaces those rows of the committed record and keeps the others, each
    # row with the date it was measured on.
    for row in rows:
        row["date"], row["cpus"] = machine["date"], len(cpus)
    record = out / "vqe-large.json"
    if record.exists():
        ran = {(r["case"], r["molecule"]) for r in rows}
        kept = [r for r in json.loads(record.read_text())["rows"]
                if (r["case"], r["molecule"]) not in ran]
        order = [(case, name) for case in CASES for name in CASES[case]]
        rows = sorted(kept + rows, key=lambda r: order.index((r["case"], r["molecule"])))
    record.write_text(json.dumps({"machine": machine, "rows": rows}, indent=1) + "\n")
    write_page(out / "vqe-large.md", machine, rows)


def write_page(path, machine, rows):
    mib = 2**20
    lines = ["# Molecules of 24 and 28 qubits", "",
             f"Made by `python bench/large_molecules.py` ({machine['date']}, on as many CPUs as a "
             "row says, one measurement at a time; the figures in `vqe-large.json` beside this page). Active "
             "spaces from PySCF (restricted Hartree-Fock, the core frozen), Jordan-Wigner in "
             "OpenFermion's order; zelt_vqe keeps every state in its packed electron sector. "
             "PySCF's CASCI on the same active space is the reference energy.", "",
             "The product of H with a packed state that these runs spend their time in is "
             "measured against PySCF's FCI product on the same molecules in [H applied to a "
             "packed state against PySCF](vqe-sector.md).", "",
             "| case | molecule | qubits | electrons | terms | CPUs | seconds | peak MiB | result |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if "timeout" in r:
            lines.append(f"| {r['case']} | {r['molecule']} | | | | {r.get('cpus', '')} | did not finish in "
                         f"{r['timeout']:.0f} s | | |")
            continue
        if r["case"] == "ground":
            result = (f"{r['energy']:.8f} (PySCF {r['pyscf_energy']:.8f}, difference "
                      f"{abs(r['energy'] - r['pyscf_energy']):.1e}, {r['pyscf_seconds']:.1f} s)")
        elif r["case"] == "adapt":
            result = (f"error {r['error_mha']:.3f} mHa ({r['reason']}, estimate "
                      f"{r['estimate_mha']:.3f} mHa), {r['operators']} operators, "
                      f"{r['iterations']} iterations")
            if "within_chemical_accuracy_step" in r:
                result += (f"; within 1.6 mHa from step {r['within_chemical_accuracy_step']}, "
                           f"{r['within_chemical_accuracy_seconds']:.0f} s into the search")
            if "search_peak_bytes" in r:
                states = 3 * 16 * r["stored_amplitudes"]
                result += (f"; the search's own peak {r['search_peak_bytes'] / mib:.0f} MiB "
                           f"(3 packed states + 64 MiB: {(states + 64 * mib) / mib:.0f} MiB)")
        else:
            result = (f"100 operators: optimised in {r['optimise_seconds']:.1f} s "
                      f"({r['iterations']} iterations), pool gradients ({r['pool']} operators) "
                      f"{r['pool_gradients_seconds']:.1f} s; {r['stored_amplitudes']} amplitudes "
                      "stored")
        lines.append(f"| {r['case']} | {r['molecule']} | {r['qubits']} | {r['electrons']} | "
                     f"{r['terms']} | {r.get('cpus', machine['cpus'])} | {r['seconds']:.1f} | {r['peak_bytes'] / mib:.0f} | "
                     f"{result} |")
    # The notes below the table (how and when each row was run, what it shows) are written by
    # hand; a new run keeps those of the page it replaces.
    notes = []
    if path.exists():
        old = path.read_text().splitlines()
        table_end = max(i for i, line in enumerate(old) if line.startswith("|"))
        notes = old[table_end + 1:]
    path.write_text("\n".join(lines + notes).rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
