"""The packed spin-sector layout of zelt_vqe: H applied to a packed state against PySCF's FCI
product (`pyscf.fci.direct_spin1.contract_2e`, on the same molecule's integrals and the same
sector), and the energy and gradient of the full singles-and-doubles ansatz packed against whole,
side by side in one run, each measurement in a process of its own pinned to its CPUs. Molecules of
16 and 20 qubits (N2 in STO-3G, examples/adapt_molecules.py) and of 24 and 28 qubits
(bench/large_molecules.py); the ansatz's gradient only on the first two unless asked for.

    python bench/sector.py                          # every molecule on 1 and 4 threads
    python bench/sector.py --molecules N2-16 --threads 1 --repeats 3 --out build-bench
    python bench/sector.py --before earlier.json --notes notes.md

Prints a table and writes docs/vqe-sector.md and its figures, docs/vqe-sector.json (`--out`
elsewhere). `--before` takes the JSON of an earlier run, whose zelt times the page shows beside
this run's, and `--notes` a Markdown file that the page ends with. Needs the chemistry packages of
bench/requirements.txt (PySCF, OpenFermion-PySCF).
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "bench")]
ALLOWED = sorted(os.sched_getaffinity(0))
SMALL = ["N2-16", "N2-20"]  # examples/adapt_molecules.py, STO-3G
LARGE = ["H2O-24", "N2-24", "N2-28"]  # bench/large_molecules.py


def median_time(fn, repeats):
    """fn's median wall time over `repeats` calls after one warm-up call, and its last result."""
    out = fn()
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def pyscf_problem(name):
    """(h1e, eri, norb, (n_up, n_down)) of the molecule's active space, PySCF on one thread so that
    its orbitals are the same on every run."""
    import pyscf.lib
    from pyscf import gto, mcscf, scf

    if name in SMALL:
        from adapt_molecules import MOLECULES

        geometry, frozen, _ = MOLECULES[name]
        with pyscf.lib.with_omp_threads(1):
            mol = gto.M(atom=[(a, xyz) for a, xyz in geometry], basis="sto-3g", verbose=0)
            mf = scf.RHF(mol).run()
            cas = mcscf.CASCI(mf, mol.nao - frozen, mol.nelectron - 2 * frozen)
    else:
        from large_molecules import active_space

        cas = active_space(name)
    with pyscf.lib.with_omp_threads(1):
        h1e, _ = cas.get_h1eff()
        eri = cas.get_h2eff()
    nelec = sum(cas.nelecas)
    return h1e, eri, cas.ncas, (nelec // 2, nelec - nelec // 2)


def zelt_problem(name):
    """(qubit operator, qubits, electrons) of the same active space, Jordan-Wigner in
    OpenFermion's order (even qubits spin-up)."""
    import pyscf.lib

    if name in SMALL:
        from adapt_molecules import molecule_hamiltonian

        with pyscf.lib.with_omp_threads(1):
            return molecule_hamiltonian(name)
    from large_molecules import molecule

    operator, qubits, electrons, _ = molecule(name)
    return operator, qubits, electrons


def job_pyscf(spec):
    import numpy as np
    import pyscf.lib
    from pyscf.fci import cistring, direct_spin1

    h1e, eri, norb, nelec = pyscf_problem(spec["molecule"])
    pyscf.lib.num_threads(spec["threads"])
    h2e = direct_spin1.absorb_h1e(h1e, eri, norb, nelec, 0.5)
    shape = (cistring.num_strings(norb, nelec[0]), cistring.num_strings(norb, nelec[1]))
    civec = np.random.default_rng(0).standard_normal(shape)
    civec /= np.linalg.norm(civec)
    seconds, _ = median_time(lambda: direct_spin1.contract_2e(h2e, civec, norb, nelec),
                             spec["repeats"])
    return {"seconds": seconds, "dimension": shape[0] * shape[1], "qubits": 2 * norb}


def job_zelt_apply(spec):
    import numpy as np
    import zelt_vqe
    from zelt_vqe import _engine
    from zelt_vqe._operators import compile_for

    operator, qubits, electrons = zelt_problem(spec["molecule"])
    h = compile_for(zelt_vqe.Hamiltonian(operator), qubits)
    up = electrons // 2
    op = _engine.SectorHamiltonian(h, qubits, up, electrons - up)
    rng = np.random.default_rng(0)
    given = rng.standard_normal(op.dimension) + 0j
    given /= np.linalg.norm(given)
    out = np.zeros(op.dimension, dtype=np.complex128)
    seconds, _ = median_time(lambda: op.apply(given, out), spec["repeats"])
    return {"seconds": seconds, "dimension": op.dimension, "terms": h.num_terms,
            "qubits": qubits}


def job_zelt_gradient(spec):
    import numpy as np
    import zelt_vqe

    operator, qubits, electrons = zelt_problem(spec["molecule"])
    hamiltonian = zelt_vqe.Hamiltonian(operator)
    generators = [g for _, g in zelt_vqe.pool("fermionic", qubits, electrons)]
    ansatz = zelt_vqe.Ansatz(qubits, (1 << electrons) - 1, generators, layout=spec["layout"])
    theta = np.random.default_rng(7).uniform(-0.1, 0.1, len(generators))
    seconds, (energy, gradient) = median_time(
        lambda: ansatz.energy_and_gradient(hamiltonian, theta), spec["repeats"])
    return {"seconds": seconds, "parameters": len(generators), "energy": energy,
            "gradient": [float(g) for g in gradient], "layout": ansatz.layout,
            "stored_amplitudes": ansatz.stored_amplitudes}


JOBS = {"pyscf": job_pyscf, "zelt-apply": job_zelt_apply, "zelt-gradient": job_zelt_gradient}


def run_job(spec):
    """The job in a process of its own on the first `threads` CPUs of this process's set."""
    threads = spec["threads"]
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1",
               MKL_NUM_THREADS="1", PYTHONWARNINGS="ignore")
    proc = subprocess.run([sys.executable, __file__, "--job", json.dumps(spec)], env=env,
                          capture_output=True, text=True, timeout=3600)
    if proc.returncode != 0:
        raise RuntimeError(f"{spec}: {proc.stderr[-2000:]}")
    return json.loads(proc.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--molecules", nargs="+", default=SMALL + LARGE,
                        choices=SMALL + LARGE)
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 4])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--gradients", nargs="*", default=SMALL, metavar="MOLECULE",
                        help="the molecules whose ansatz gradient is measured too")
    parser.add_argument("--before", help="the JSON of an earlier run, shown beside this one")
    parser.add_argument("--notes", help="a Markdown file of notes on the run, for the page's end")
    parser.add_argument("--out", default=str(ROOT / "docs"))
    parser.add_argument("--job", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.job:
        spec = json.loads(args.job)
        os.sched_setaffinity(0, set(ALLOWED[:spec["threads"]]))
        print(json.dumps(JOBS[spec["kind"]](spec)))
        return
    records = []
    print(f"{'molecule':<8} {'threads':>7} {'case':<26} {'seconds':>10}  notes")
    for molecule in args.molecules:
        for threads in args.threads:
            if threads > len(ALLOWED):
                continue
            cases = [("pyscf", {}), ("zelt-apply", {})]
            if molecule in args.gradients:
                cases += [("zelt-gradient", {"layout": "packed-sector"}),
                          ("zelt-gradient", {"layout": "whole"})]
            for kind, extra in cases:
                spec = {"kind": kind, "molecule": molecule, "threads": threads,
                        "repeats": args.repeats, **extra}
                result = run_job(spec)
                records.append({**spec, **result})
                name = kind + (f" ({extra['layout']})" if extra else "")
                notes = (f"dimension {result['dimension']}" if "dimension" in result else
                         f"{result['parameters']} parameters, {result['stored_amplitudes']} "
                         f"amplitudes a state")
                print(f"{molecule:<8} {threads:>7} {name:<26} {result['seconds']:>10.4f}  {notes}",
                      flush=True)
            if molecule in args.gradients:
                packed, whole = records[-2], records[-1]
                difference = max(abs(a - b) for a, b in zip(packed["gradient"], whole["gradient"]))
                print(f"{'':<8} {'':>7} packed - whole: energy "
                      f"{abs(packed['energy'] - whole['energy']):.1e}, gradient {difference:.1e}")
                packed["packed_whole_gradient_difference"] = difference
    for r in records:
        r.pop("gradient", None)
    machine = {"date": datetime.date.today().isoformat(), "cpus": ",".join(map(str, ALLOWED)),
               "processor": platform.processor() or platform.machine(),
               "load_average": os.getloadavg()[0]}
    before = None
    if args.before:
        earlier = json.loads(pathlib.Path(args.before).read_text())
        before = {"machine": earlier["machine"],
                  "apply": {(r["molecule"], r["threads"]): r["seconds"]
                            for r in earlier["records"] if r["kind"] == "zelt-apply"}}
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    figures = {"machine": machine, "records": records}
    if args.notes:
        figures["notes"] = pathlib.Path(args.notes).read_text().strip()
    if before:
        figures["before"] = {"machine": before["machine"],
                             "apply": [{"molecule": m, "threads": t, "seconds": s}
                                       for (m, t), s in before["apply"].items()]}
    (out / "vqe-sector.json").write_text(json.dumps(figures, indent=1) + "\n")
    write_page(out / "vqe-sector.md", machine, records, before, figures.get("notes"))


def write_page(path, machine, records, before, notes=None):
    ms = 1e3
    pyscf = {(r["molecule"], r["threads"]): r for r in records if r["kind"] == "pyscf"}
    rows = [r for r in records if r["kind"] == "zelt-apply"]
    lines = ["# H applied to a packed state against PySCF", "",
             f"Made by `python bench/sector.py` ({machine['date']}, CPUs {machine['cpus']} of a "
             f"{platform.machine()} machine, load average {machine['load_average']:.1f} at the "
             "end; the figures in `vqe-sector.json` beside this page). One product of H with a "
             "random normalised vector of the sector of as many spin-up as spin-down electrons: "
             "zelt_vqe's packed product (the engine under `ground_energy` and the packed layout's "
             "energies) against PySCF's FCI product `pyscf.fci.direct_spin1.contract_2e` on the "
             "same active space's integrals, the one that sector simulators use. The median of "
             "the repeats after a warm-up call, each side in a process of its own pinned to as "
             "many CPUs as threads. PySCF's vector is real, zelt's complex (the packed layout "
             "keeps complex amplitudes, twice the data).", ""]
    header = "| molecule | qubits | amplitudes | threads | zelt ms | PySCF ms | zelt / PySCF |"
    rule = "|---|---|---|---|---|---|---|"
    if before:
        header += " zelt ms before |"
        rule += "---|"
    lines += [header, rule]
    ahead = []
    for r in rows:
        p = pyscf[(r["molecule"], r["threads"])]
        ratio = r["seconds"] / p["seconds"]
        line = (f"| {r['molecule']} | {r['qubits']} | {r['dimension']:,} | {r['threads']} | "
                f"{r['seconds'] * ms:.2f} | {p['seconds'] * ms:.2f} | {ratio:.2f} |")
        if before:
            earlier = before["apply"].get((r["molecule"], r["threads"]))
            line += f" {earlier * ms:.2f} |" if earlier is not None else " |"
        lines.append(line)
        if ratio < 1:
            ahead.append(f"{r['molecule']} on {r['threads']} thread"
                         f"{'s' if r['threads'] > 1 else ''} ({1 / ratio:.2f} times as fast)")
    lines.append("")
    if before:
        lines += [f"The column before: the same run of an earlier build "
                  f"({before['machine']['date']}, CPUs {before['machine']['cpus']}).", ""]
    lines += ["Where zelt's median was below PySCF's in this run: " +
              ("; ".join(ahead) + "." if ahead else "nowhere."), ""]
    gradients = [r for r in records if r["kind"] == "zelt-gradient"]
    if gradients:
        lines += ["## The singles-and-doubles ansatz, packed against whole", "",
                  "The energy and gradient of the full fermionic singles-and-doubles ansatz "
                  "(every pool operator one parameter, random angles) in each layout.", "",
                  "| molecule | threads | parameters | layout | amplitudes a state | seconds |",
                  "|---|---|---|---|---|---|"]
        for r in gradients:
            lines.append(f"| {r['molecule']} | {r['threads']} | {r['parameters']} | "
                         f"{r['layout']} | {r['stored_amplitudes']:,} | {r['seconds']:.3f} |")
        lines.append("")
    if notes:
        lines += ["## How these were run", "", notes, ""]
    path.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
